// The update check, the records read from its answer, the state payload and
// the small rules the other update steps share.
#include <gmock/gmock.h>

#include <functional>

#include "updater_fixture.h"

namespace vobbin::updater {
namespace {

using ::testing::ElementsAre;

// Shown when the answer does not claim an update. A claimed update whose version is blank,
// unreadable or not newer gets a different sentence in the cases below, so the two texts must stay
// apart.
constexpr const char* kUpToDate = "✓ 已是最新版本（v2.4.8）";

// One answer to the check and its outcome in both modes. Where automaticChanges is true, an
// automatic check must end in the same status and texts as a manual one, so the manual fields are
// compared for both.
struct AnswerCase {
  const char* name;
  // When set, the request fails with this code, and status and body go unused.
  std::optional<int> transportError;
  int status;
  std::string body;
  // Manual check: the resulting status and texts.
  std::string manualStatus;
  std::string manualMessage;
  std::string manualError;
  // Automatic check: false when it must change and emit nothing.
  bool automaticChanges;
};

class CheckTest : public UpdaterTest {};

class CheckAnswerTest : public UpdaterTest, public ::testing::WithParamInterface<std::tuple<AnswerCase, bool>> {};

TEST_P(CheckAnswerTest, ManualAndAutomaticOutcomes) {
  const auto& [c, manual] = GetParam();
  updater().check("tok", manual);
  ASSERT_EQ(checkHttp->buffered.size(), 1u);
  // Taken after the call because a manual check has already emitted "checking" by then. The later
  // comparison must count just the states that the answer itself causes.
  size_t emittedBefore = states.size();
  if (c.transportError) {
    checkHttp->failBuffered(0, *c.transportError);
  } else {
    checkHttp->answer(0, c.status, c.body);
  }
  pump();
  // An automatic check keeps failures and unusable offers to itself: the payload still reads
  // "idle", as if nothing had been asked.
  if (!manual && !c.automaticChanges) {
    EXPECT_EQ(states.size(), emittedBefore);
    EXPECT_EQ(updater().statePayload()["status"], "idle");
    return;
  }
  ASSERT_GT(states.size(), emittedBefore);
  EXPECT_EQ(state()["status"], c.manualStatus);
  EXPECT_EQ(state()["message"], c.manualMessage);
  EXPECT_EQ(state()["error"], c.manualError);
  EXPECT_EQ(state()["manual"], manual);
}

// Version 2.5 has two numbers instead of three, cannot be read and so does not count as newer. The
// text "true" is not a boolean and means no update, as does a missing hasUpdate. These plain
// no-update answers change the state even in an automatic check, while a claimed update with an
// unusable version stays silent there. A body that is not a JSON object, or nests 100 lists, is an
// error despite status 200. The service's own error text is shown for a 500, but the number 5
// gives way to the general sentence, and a 401 has its own.
const AnswerCase kAnswers[] = {
    {"Timeout", net::urlerror::kTimedOut, 0, "", "error", "", "连不上更新服务器（连接超时（-1001）），请稍后再试。",
     false},
    {"Newer", std::nullopt, 200, R"({"hasUpdate":true,"latestVersion":"2.5.0","mandatory":false})", "available", "", "",
     true},
    {"BlankVersion", std::nullopt, 200, R"({"hasUpdate":true,"latestVersion":"   "})", "up_to_date",
     "当前已是最新版本 v2.4.8。", "", false},
    {"SameVersion", std::nullopt, 200, R"({"hasUpdate":true,"latestVersion":"2.4.8"})", "up_to_date",
     "当前已是最新版本 v2.4.8。", "", false},
    {"OlderVersion", std::nullopt, 200, R"({"hasUpdate":true,"latestVersion":"2.3.9"})", "up_to_date",
     "当前已是最新版本 v2.4.8。", "", false},
    {"UnreadableVersion", std::nullopt, 200, R"({"hasUpdate":true,"latestVersion":"2.5"})", "up_to_date",
     "当前已是最新版本 v2.4.8。", "", false},
    {"NoUpdate", std::nullopt, 200, R"({"hasUpdate":false})", "up_to_date", kUpToDate, "", true},
    {"HasUpdateAsText", std::nullopt, 200, R"({"hasUpdate":"true","latestVersion":"2.5.0"})", "up_to_date", kUpToDate,
     "", true},
    {"EmptyObject", std::nullopt, 200, "{}", "up_to_date", kUpToDate, "", true},
    {"NotJson", std::nullopt, 200, "<html>", "error", "", "检查更新失败（HTTP 200），请稍后再试。", false},
    {"JsonList", std::nullopt, 200, "[1]", "error", "", "检查更新失败（HTTP 200），请稍后再试。", false},
    {"TooDeep", std::nullopt, 200, "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", "error", "",
     "检查更新失败（HTTP 200），请稍后再试。", false},
    {"Expired", std::nullopt, 401, R"({"error":"x"})", "error", "", "内测登录已失效，请重新激活后再检查更新。", false},
    {"ServiceText", std::nullopt, 500, R"({"error":"服务维护中"})", "error", "", "服务维护中", false},
    {"ServiceNoText", std::nullopt, 503, R"({"error":5})", "error", "", "检查更新失败（HTTP 503），请稍后再试。", false},
};

// Fifteen answers, each run in both modes, give thirty tests.
INSTANTIATE_TEST_SUITE_P(Answers, CheckAnswerTest, ::testing::Combine(::testing::ValuesIn(kAnswers), ::testing::Bool()),
                         [](const auto& info) {
                           // The suffix keeps the two runs of one answer apart, as in
                           // TimeoutManual and TimeoutAutomatic; GoogleTest needs unique names
                           // within a suite.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Manual" : "Automatic");
                         });

TEST_F(CheckTest, RequestCarriesVersionAssetsTokenAndTimeouts) {
  updater().check("tok", false);
  ASSERT_EQ(checkHttp->buffered.size(), 1u);
  const auto& sent = checkHttp->buffered[0];
  // The assets version and the delta flag are in the query because packs are installed here.
  // Without packs both drop out, as a later test shows.
  EXPECT_EQ(sent.request.url,
            "https://cloud.vobbin.app/api/update/check?platform=mac&version=2.4.8&assetsVersion=2026-12-06&supportsDelta=1");
  EXPECT_EQ(sent.request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.request.header("X-Vobbin-Version"), "2.4.8");
  EXPECT_EQ(sent.request.timeout, 25);
  EXPECT_FALSE(sent.hasRedirectHook);  // a redirect answer reaches the check itself
  // One session so far: the check opens its own, and the download session does not exist until an
  // install needs it.
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].requestTimeout, 25);
  EXPECT_EQ(configs[0].resourceTimeout, 35);
  EXPECT_TRUE(states.empty());  // an automatic check never shows "checking"
}

// Both sessions trust a test CA only in a self-test run; certificates are
// still checked.
TEST_F(CheckTest, SessionsTrustTheTestCAOnlyInASelfTest) {
  // caFile without a value leaves the variable unset. expected is the file that both sessions must
  // be configured with.
  struct Row {
    bool selfTest;
    std::optional<std::string> caFile;
    std::string expected;
  } rows[] = {
      {true, "/tmp/test-ca.pem", "/tmp/test-ca.pem"},
      {false, "/tmp/test-ca.pem", ""},
      {true, "", ""},
      {true, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    // Starts the list afresh so that a self-test switch from an earlier row does not carry over.
    arguments = {"/opt/Vobbin.app/Contents/MacOS/Vobbin"};
    if (row.selfTest) arguments.push_back("--self-test");
    // Removed first, because a row without a value would otherwise inherit the path set by the row
    // before.
    env.erase("VOBBIN_TEST_CA_FILE");
    if (row.caFile) env["VOBBIN_TEST_CA_FILE"] = *row.caFile;
    configs.clear();
    // Created after the arguments and environment are in place, so each row is judged by its own
    // settings.
    auto updater = AppUpdater::create(dependencies());
    updater->check("tok", true);
    // startInstall needs a known package. Without one it would turn into another check, the
    // download session would not be opened and the count of two below would fail.
    updater->applyAvailableUpdate(package(5000));
    updater->startInstall("tok");
    pump();
    ASSERT_EQ(configs.size(), 2u) << "the check and the download session";
    for (const auto& config : configs) {
      EXPECT_EQ(config.extraCAFile, row.expected) << row.selfTest << " " << row.caFile.value_or("-");
    }
  }
}

TEST_F(CheckTest, WithoutInstalledPacksOnlyPlatformAndVersionAreSent) {
  // Removing the packs takes both assetsVersion and supportsDelta out of the query.
  installed.reset();
  // Blanks and line breaks around the bundle's version must be trimmed, or they would end up in
  // the URL.
  info["CFBundleShortVersionString"] = " 3.0.1\n";
  updater().check("tok", true);
  ASSERT_EQ(checkHttp->buffered.size(), 1u);
  EXPECT_EQ(checkHttp->buffered[0].request.url, "https://cloud.vobbin.app/api/update/check?platform=mac&version=3.0.1");
  // Read without a pump: a manual check shows "checking" before the call returns.
  EXPECT_EQ(state()["status"], "checking");
}

TEST_F(CheckTest, GuardsBeforeAnyRequest) {
  // Automatic without a token outside developer mode: nothing sent or shown,
  // but the manual flag follows the call.
  updater().check("tok", true);
  // Completes the first check, so the next call is stopped by its missing token and not by a check
  // still under way.
  checkHttp->answer(0, 200, R"({"hasUpdate":false})");
  pump();
  size_t shown = states.size();
  updater().check(std::string(""), false);
  EXPECT_EQ(checkHttp->buffered.size(), 1u);
  EXPECT_EQ(states.size(), shown);
  // The flag is taken over before the token guard returns, although no state is emitted to show
  // it.
  EXPECT_EQ(updater().statePayload()["manual"], false);

  // While verifying: the unchanged state is sent again, nothing else.
  Access::setStatus(updater(), "verifying");
  updater().check("tok", true);
  EXPECT_EQ(checkHttp->buffered.size(), 1u);
  ASSERT_EQ(states.size(), shown + 1);
  EXPECT_EQ(state()["status"], "verifying");
  // This call was manual, yet the flag keeps the false of the automatic call before it: the busy
  // guard returns before the flag is touched.
  EXPECT_EQ(state()["manual"], false);
}

TEST_F(CheckTest, DeveloperModeChecksWithoutTokenAndBadBaseSendsNothing) {
  devMode = true;
  updater().check(std::nullopt, false);
  ASSERT_EQ(checkHttp->buffered.size(), 1u);
  // In developer mode a missing token does not stop the check, and the header is left out
  // altogether.
  EXPECT_FALSE(checkHttp->buffered[0].request.header("Authorization"));

  cloudBase = "not a url";
  // The second updater shares the recorded requests, so a count that stays at 1 proves it sent
  // nothing. It also never reached "checking", although the call was manual.
  auto other = AppUpdater::create(dependencies());
  other->check("tok", true);
  EXPECT_EQ(checkHttp->buffered.size(), 1u);
  EXPECT_EQ(other->statePayload()["status"], "idle");
}

TEST_F(CheckTest, MandatoryUpdateIsAnnouncedAfterTheStateAndUpToDateForgetsIt) {
  updater().check("tok", false);
  // The answer has no mandatory key. A missing value counts as mandatory, which is why the state
  // below says true.
  checkHttp->answer(0, 200, R"({"hasUpdate":true,"latestVersion":"2.5.0","size":5000})");
  pump();
  // An automatic check emits no "checking", so "available" is the first state and the 1 places the
  // announcement right after it.
  ASSERT_THAT(mandatoryAt, ElementsAre(1u));
  EXPECT_EQ(state()["status"], "available");
  EXPECT_EQ(state()["mandatory"], true);
  EXPECT_EQ(state()["totalBytes"], 5000);
  EXPECT_TRUE(updater().isMandatoryPending());

  updater().check("tok", false);
  checkHttp->answer(1, 200, R"({"hasUpdate":false})");
  pump();
  EXPECT_EQ(state()["status"], "up_to_date");
  // Forgetting the offer clears its version too. The pending flag must fall with it, or the user
  // would be held to an update that is no longer offered.
  EXPECT_EQ(state()["latestVersion"], "");
  EXPECT_FALSE(updater().isMandatoryPending());
}

TEST_F(CheckTest, AnswerArrivingDuringDownloadOnlyResendsTheState) {
  // This check is left unanswered on purpose, so that its answer can arrive after the download has
  // begun.
  updater().check("tok", true);
  startDownload(package(5000));
  size_t shown = states.size();
  // With no download running, this answer would clear the known version and end in "up_to_date".
  // Here it must not pull the package away from under the running transfer.
  checkHttp->answer(0, 200, R"({"hasUpdate":false})");
  pump();
  ASSERT_EQ(states.size(), shown + 1);
  EXPECT_EQ(state()["status"], "downloading");
  EXPECT_EQ(state()["latestVersion"], "2.5.0");
}

// answer leaves out latestVersion, which the test adds itself; expected is the complete record, so
// a change in an unrelated field is caught as well.
struct InfoCase {
  const char* name;
  Json answer;
  UpdateInfo expected;
};

// Starts from the record's own defaults and applies the differences, so a case lists just what the
// answer should alter.
UpdateInfo infoWith(std::function<void(UpdateInfo&)> change) {
  UpdateInfo u;
  u.latestVersion = "2.5.0";
  change(u);
  return u;
}

class UpdateInfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(UpdateInfoTest, FieldsAndDefaults) {
  Json answer = GetParam().answer;
  // Added with surrounding blanks so that every case also proves the version is trimmed to 2.5.0.
  answer["latestVersion"] = " 2.5.0\n";
  auto read = updateInfoFromCheckAnswer(answer);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, GetParam().expected);
}

// A value of the wrong kind is treated as absent: the text "false" leaves an update mandatory, and
// the text "5000" is no size. The size 1e30 does not fit a 64-bit integer and falls back to the
// default as well.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateInfoTest,
    ::testing::Values(
        InfoCase{"Defaults", Json::object(), infoWith([](UpdateInfo&) {})},
        InfoCase{"DeltaDefaults", {{"updateMode", " Delta "}}, infoWith([](UpdateInfo& u) {
                   // The mode is trimmed and put in lower case before it is compared. Delta then
                   // brings its own default format and file name, unlike the full package.
                   u.updateMode = "delta";
                   u.packageFormat = "mac-app-zip";
                   u.filename = "Vobbin-mac-universal-code.zip";
                 })},
        InfoCase{"Given",
                 {{"mandatory", false},
                  {"notes", "  "},
                  {"size", 12.9},
                  {"sha256", " ABCDEF "},
                  {"packageFormat", "MAC-APP-ZIP"},
                  {"filename", "a/b/pkg.dmg"},
                  {"downloadPath", " /x?y "}},
                 infoWith([](UpdateInfo& u) {
                   u.mandatory = false;
                   u.notes = "";
                   // A fractional size is cut, not rounded: 12.9 becomes 12.
                   u.size = 12;
                   // The digest is trimmed and put in lower case here because the later comparison
                   // with the computed digest is case-sensitive.
                   u.sha256 = "abcdef";
                   u.packageFormat = "mac-app-zip";
                   u.filename = "pkg.dmg";
                   // Unlike the fields around it, the download path keeps its blanks.
                   u.downloadPath = " /x?y ";
                 })},
        InfoCase{"WrongKinds",
                 {{"mandatory", "false"}, {"size", "5000"}, {"sha256", 5}, {"filename", 7}, {"fullFallback", "x"}},
                 infoWith([](UpdateInfo&) {})},
        InfoCase{"HugeSize", {{"size", 1e30}}, infoWith([](UpdateInfo&) {})},
        InfoCase{"Fallback",
                 {{"updateMode", "delta"}, {"fullFallback", {{"size", 9}, {"sha256", "AA"}, {"filename", "x/full.dmg"}}}},
                 infoWith([](UpdateInfo& u) {
                   u.updateMode = "delta";
                   u.packageFormat = "mac-app-zip";
                   u.filename = "Vobbin-mac-universal-code.zip";
                   // The nested package follows the same rules: "AA" becomes "aa", "x/full.dmg"
                   // loses its folder, and the missing path takes the default.
                   u.fullFallback = FallbackPackage{"full.dmg", 9, "aa", kDefaultInstallerPath, std::nullopt};
                 })},
        InfoCase{"EmptyFallback", {{"fullFallback", Json::object()}}, infoWith([](UpdateInfo& u) {
                   // An empty object still yields a fallback made of defaults, whereas the text
                   // "x" above yields none.
                   u.fullFallback = FallbackPackage{};
                 })}),
    [](const auto& info) { return info.param.name; });

TEST(SafeFilename, KeepsTheNameInsideTheFolder) {
  struct Case {
    std::string in, out;
  };
  const std::string d = kDefaultFullFilename;
  // The last path component is kept, and a trailing slash does not count, so "dir/" gives "dir". A
  // name that is blank, a dot name or contains a control character is replaced by the default. The
  // embedded NUL needs the explicit length 3, since a plain literal would end at "a". Text beyond
  // ASCII passes unchanged.
  for (const Case& c : std::vector<Case>{{"a/b/pkg.dmg", "pkg.dmg"},
                                         {"pkg.dmg", "pkg.dmg"},
                                         {"dir/", "dir"},
                                         {"", d},
                                         {"/", d},
                                         {"..", d},
                                         {"a/..", d},
                                         {".", d},
                                         {std::string("a\0b", 3), d},
                                         {"x\ny", d},
                                         {"x\x7fy", d},
                                         {"更新包.dmg", "更新包.dmg"}}) {
    EXPECT_EQ(safeFilename(c.in), c.out) << c.in;
  }
}

TEST(VersionTuple, ReadsThreeNumbersOnly) {
  EXPECT_EQ(versionTuple(" 1.10.3 \n"), (VersionTuple{1, 10, 3}));
  // Empty parts between dots are dropped before the numbers are counted, so this has three.
  EXPECT_EQ(versionTuple("1..2.3"), (VersionTuple{1, 2, 3}));
  // Two or four numbers, a letter, or a number too large to hold make the whole version
  // unreadable, not partly read.
  for (const char* bad : {"1.2", "1.2.x", "", "1.2.3.4", "v1.2.3", "1.2.99999999999999999999"}) {
    EXPECT_FALSE(versionTuple(bad)) << bad;
  }
  // Compared as numbers: 10 is above 9, although "10" sorts before "9" as text.
  EXPECT_TRUE(isNewerVersion("2.10.0", "2.9.9"));
  EXPECT_FALSE(isNewerVersion("2.4.8", "2.4.8"));
  // If the other version cannot be read there is no order between them, and the answer is false,
  // so no update is offered.
  EXPECT_FALSE(isNewerVersion("2.5.0", "dev"));
}

// The wording carries the code in brackets because callers embed it in longer sentences, such as
// the timeout message of a manual check. Different codes may share a wording, and the number then
// tells them apart. An error from another domain is shown by its description alone.
TEST(FriendlyNetworkError, WordsEachCode) {
  using net::TransportError;
  namespace e = net::urlerror;
  EXPECT_EQ(AppUpdater::friendlyNetworkError(TransportError::make(e::kNotConnectedToInternet)), "网络未连接（-1009）");
  EXPECT_EQ(AppUpdater::friendlyNetworkError(TransportError::make(e::kCannotFindHost)), "域名解析失败（-1003）");
  EXPECT_EQ(AppUpdater::friendlyNetworkError(TransportError::make(e::kDNSLookupFailed)), "域名解析失败（-1006）");
  EXPECT_EQ(AppUpdater::friendlyNetworkError(TransportError::make(e::kCannotConnectToHost)), "无法连接到服务器（-1004）");
  EXPECT_EQ(AppUpdater::friendlyNetworkError(TransportError::make(e::kNetworkConnectionLost)),
            "网络连接中途断开（-1005）");
  EXPECT_EQ(AppUpdater::friendlyNetworkError(TransportError::make(e::kTimedOut)), "连接超时（-1001）");
  EXPECT_EQ(AppUpdater::friendlyNetworkError(TransportError::make(e::kSecureConnectionFailed)),
            "HTTPS 安全连接中断（-1200）");
  EXPECT_EQ(AppUpdater::friendlyNetworkError(TransportError::make(e::kServerCertificateUntrusted)),
            "HTTPS 安全连接中断（-1202）");
  EXPECT_EQ(AppUpdater::friendlyNetworkError(TransportError::make(e::kCancelled)), "已取消。（-999）");
  EXPECT_EQ(AppUpdater::friendlyNetworkError(Error{kPosixDomain, 28, "No space left on device"}),
            "No space left on device");
}

// One URL with two verdicts, since a loopback host is acceptable in developer mode or in a
// self-test.
struct HostCase {
  const char* url;
  bool plain;     // outside developer mode and self-test
  bool loopback;  // in developer mode or a self-test
};

TEST_F(CheckTest, DownloadHostRule) {
  // Scheme and host are compared without regard to letter case, and a port is allowed. The whole
  // host must match, so one that merely begins with an allowed name is refused. Plain http passes
  // for loopback hosts alone, and ftp does not pass even there.
  const HostCase cases[] = {
      {"https://download.vobbin.app/pkg.dmg", true, true},
      {"HTTPS://Download.Vobbin.App/pkg.dmg", true, true},
      {"https://cloud.vobbin.app:8443/x", true, true},
      {"http://download.vobbin.app/pkg.dmg", false, false},
      {"https://evil.example/pkg.dmg", false, false},
      {"https://download.vobbin.app.evil.example/x", false, false},
      {"https://127.0.0.1:9443/x", false, true},
      {"http://localhost:8080/x", false, true},
      {"ftp://127.0.0.1/x", false, false},
      {"https:///pkg.dmg", false, false},
      {"download.vobbin.app/pkg.dmg", false, false},
      {"file:///tmp/pkg.dmg", false, false},
  };
  // Three updaters are made under different settings and questioned together afterwards. Each must
  // keep the mode it was created with, although devMode and the arguments have changed since.
  auto plain = AppUpdater::create(dependencies());
  devMode = true;
  auto dev = AppUpdater::create(dependencies());
  // Switched off again so that the argument alone opens the loopback hosts for the third updater.
  devMode = false;
  arguments.push_back("--self-test");
  auto selfTest = AppUpdater::create(dependencies());
  for (const auto& c : cases) {
    EXPECT_EQ(plain->isAllowedDownloadURL(c.url), c.plain) << c.url;
    EXPECT_EQ(dev->isAllowedDownloadURL(c.url), c.loopback) << c.url;
    EXPECT_EQ(selfTest->isAllowedDownloadURL(c.url), c.loopback) << c.url;
  }
}

TEST_F(CheckTest, LocalUpdateServiceAndManifestSwitches) {
  env["VOBBIN_UPDATE_API_BASE"] = " http://127.0.0.1:9000/ ";
  // Outside developer mode the variable is ignored, even though it names a loopback address.
  EXPECT_FALSE(AppUpdater::create(dependencies())->customLocalApiBase());
  devMode = true;
  // Blanks and the final slash are removed, so a path that starts with a slash can be appended
  // directly.
  EXPECT_EQ(AppUpdater::create(dependencies())->customLocalApiBase(), "http://127.0.0.1:9000");
  env["VOBBIN_UPDATE_API_BASE"] = "https://cloud.vobbin.app";
  // A remote host is no local service, not even the regular cloud host.
  EXPECT_FALSE(AppUpdater::create(dependencies())->customLocalApiBase());

  // The manifest: the environment first (an empty value turns it off), then Info.plist.
  env.erase("VOBBIN_UPDATE_API_BASE");
  info["VobbinDevManifestURL"] = " https://download.vobbin.app/dev/manifest.json ";
  EXPECT_EQ(AppUpdater::create(dependencies())->devDirectManifestURL(), "https://download.vobbin.app/dev/manifest.json");
  env["VOBBIN_DEV_MANIFEST_URL"] = "";
  EXPECT_FALSE(AppUpdater::create(dependencies())->devDirectManifestURL());
  env["VOBBIN_DEV_MANIFEST_URL"] = "https://evil.example/m.json";
  // A refused address does not fall back to the Info.plist entry, which is still set and was
  // accepted above.
  EXPECT_FALSE(AppUpdater::create(dependencies())->devDirectManifestURL());
  env["VOBBIN_DEV_MANIFEST_URL"] = "http://127.0.0.1:8000/m.json";
  EXPECT_EQ(AppUpdater::create(dependencies())->devDirectManifestURL(), "http://127.0.0.1:8000/m.json");
  // A local update service wins over the manifest; outside developer mode there is none.
  env["VOBBIN_UPDATE_API_BASE"] = "http://localhost:9000";
  EXPECT_FALSE(AppUpdater::create(dependencies())->devDirectManifestURL());
  // Clears the local service again, so that developer mode being off is the one remaining reason
  // for having no manifest.
  env.erase("VOBBIN_UPDATE_API_BASE");
  devMode = false;
  EXPECT_FALSE(AppUpdater::create(dependencies())->devDirectManifestURL());
}

TEST_F(CheckTest, CheckUsesTheLocalUpdateServiceInDeveloperMode) {
  devMode = true;
  env["VOBBIN_UPDATE_API_BASE"] = "http://127.0.0.1:9000/";
  updater().check(std::nullopt, true);
  ASSERT_EQ(checkHttp->buffered.size(), 1u);
  // Searching backwards from position 0 can match nowhere but at the start, so this tests for a
  // prefix and leaves the rest of the query open.
  EXPECT_EQ(checkHttp->buffered[0].request.url.rfind("http://127.0.0.1:9000/api/update/check?platform=mac", 0), 0u);
}

TEST_F(CheckTest, PayloadHasFifteenKeysWithDefaults) {
  // Without a bundle version the payload falls back to 2.4.8 instead of an empty text.
  info.erase("CFBundleShortVersionString");
  Json payload = updater().statePayload();
  // The whole object is compared, so an added, missing or renamed key fails here. mandatory is
  // false while no update is known, although a received offer without that key counts as
  // mandatory.
  EXPECT_EQ(payload, (Json{{"status", "idle"},
                           {"currentVersion", "2.4.8"},
                           {"latestVersion", ""},
                           {"mandatory", false},
                           {"notes", ""},
                           {"size", 0},
                           {"updateMode", "full"},
                           {"packageFormat", "mac-dmg"},
                           {"progress", 0.0},
                           {"downloadedBytes", 0},
                           {"totalBytes", 0},
                           {"message", ""},
                           {"error", ""},
                           {"manual", false},
                           {"devMode", false}}));
}

TEST_F(CheckTest, OfferShowsBytesAlreadyOnDisk) {
  UpdateInfo u = package(5000);
  leavePart(u, std::string(2500, 'x'));
  updater().applyAvailableUpdate(u);
  EXPECT_EQ(state()["status"], "available");
  EXPECT_EQ(state()["downloadedBytes"], 2500);
  // 2500 of 5000 bytes is 50 percent.
  EXPECT_EQ(state()["progress"], 50.0);
  leavePart(u, std::string(5000, 'x'));
  updater().applyAvailableUpdate(u);
  // A complete part would be 100 percent, but an offer stops at 99.5. The full 100 appears once
  // the package is handed on for verification.
  EXPECT_EQ(state()["progress"], 99.5);
}

TEST_F(CheckTest, MandatoryPendingFollowsTheStatus) {
  updater().applyAvailableUpdate(package(10));
  // A mandatory update stays pending through failure and manual installation too, not just while
  // it is being offered.
  for (const char* status : {"available", "downloading", "verifying", "installing", "manual_fallback", "error"}) {
    Access::setStatus(updater(), status);
    EXPECT_TRUE(updater().isMandatoryPending()) << status;
  }
  for (const char* status : {"idle", "checking", "up_to_date"}) {
    Access::setStatus(updater(), status);
    EXPECT_FALSE(updater().isMandatoryPending()) << status;
  }
  UpdateInfo optional = package(10);
  optional.mandatory = false;
  // Applying the update brings the status back to "available", so the false below comes from the
  // optional flag and not from the last status of the loop.
  updater().applyAvailableUpdate(optional);
  EXPECT_FALSE(updater().isMandatoryPending());
}

TEST_F(CheckTest, OpenInBrowserPicksAnAllowedPackageElseTheWebSite) {
  updater().openDownloadInBrowser();
  EXPECT_TRUE(opened.empty());  // always from a later main-queue turn
  pump();
  // With no update known there is no package to offer, hence the web site.
  EXPECT_THAT(opened, ElementsAre("https://vobbin.app"));

  // A delta offers its full package; one that is not allowed falls back to the site.
  UpdateInfo delta = package(10);
  delta.updateMode = "delta";
  delta.fullFallback = FallbackPackage{"full.dmg", 5, "", kDefaultInstallerPath, "https://download.vobbin.app/full.dmg"};
  updater().applyAvailableUpdate(delta);
  updater().openDownloadInBrowser();
  // Same host and file as before, but over plain http, which the download rule refuses.
  delta.fullFallback->directDownloadURL = "http://download.vobbin.app/full.dmg";
  updater().applyAvailableUpdate(delta);
  updater().openDownloadInBrowser();
  pump();
  // The list keeps growing through the test: the site from the first call, then the full package,
  // then the site again.
  EXPECT_THAT(opened,
              ElementsAre("https://vobbin.app", "https://download.vobbin.app/full.dmg", "https://vobbin.app"));

  // A full package: the URL the download resolved.
  startDownload(package(10));
  updater().openDownloadInBrowser();
  pump();
  // Looks at the last entry alone, since the three earlier ones are still in the list.
  EXPECT_EQ(opened.back(), "https://download.vobbin.app/pkg.dmg");
}

}  // namespace
}  // namespace vobbin::updater
