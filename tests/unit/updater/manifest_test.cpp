// The developer update manifest: its fields and fallbacks, the newer test,
// package keys as URLs and the choice of the code-only package.
#include <gmock/gmock.h>

#include <functional>

#include "updater/dev_manifest.h"
#include "updater_fixture.h"

namespace vobbin::updater {
namespace {

constexpr const char* kManifestURL = "https://download.vobbin.app/dev/manifest.json";

// One row of the table below. `expect` runs for Available rows only, so the UpToDate and NoPackage
// rows pass `same` as a filler. `current` comes last so that a row can leave it out and be read as
// version 2.4.8.
struct ManifestCase {
  const char* name;
  Json manifest;
  std::optional<std::string> installed;
  ManifestReading::Kind kind;
  std::function<void(UpdateInfo&)> expect;  // changes to the full update of pkg/app.dmg
  std::string current = "2.4.8";
};

// Fields in `extra` replace the defaults of the same name, since update() overwrites: {"version",
// "2.4.8"} turns the offer into the installed version. The digest is upper case on purpose; the
// expected info has it in lower case.
Json fullEntry(Json extra = Json::object()) {
  Json mac = {{"version", "2.5.0"}, {"key", "pkg/app.dmg"}, {"size", 9000}, {"sha256", "FULLSUM"}};
  mac.update(extra);
  return Json{{"platforms", {{"mac", mac}}}};
}

// `delta` overrides fields of the code-only package and `extra` those of the mac entry around it.
// The delta has no asset requirement or format unless a row adds one.
Json deltaEntry(Json delta, Json extra = Json::object()) {
  Json manifest = fullEntry(extra);
  Json d = {{"key", "pkg/code.zip"}, {"size", 300}, {"sha256", "DELTASUM"}};
  d.update(delta);
  manifest["platforms"]["mac"]["delta"] = d;
  return manifest;
}

// What readDevManifest must make of a plain fullEntry(). The entry has no filename, so the
// expected one is the updater's own default and not the last part of the key. Fields not set here
// are expected to keep their UpdateInfo defaults.
UpdateInfo fullUpdate() {
  UpdateInfo u;
  u.latestVersion = "2.5.0";
  u.size = 9000;
  u.sha256 = "fullsum";
  u.filename = "Vobbin-mac-universal.dmg";
  u.directDownloadURL = "https://download.vobbin.app/pkg/app.dmg";
  return u;
}

// Turns the full update into the code-only one. The fallback has to be built first, because the
// lines after it overwrite the filename, size, digest and URL it copies; built later, it would
// describe the delta itself.
void asDelta(UpdateInfo& u) {
  u.fullFallback = FallbackPackage{u.filename, u.size, u.sha256, kDefaultInstallerPath, u.directDownloadURL};
  u.size = 300;
  u.sha256 = "deltasum";
  u.filename = "Vobbin-mac-universal-code.zip";
  u.downloadPath = kDeltaInstallerPath;
  u.directDownloadURL = "https://download.vobbin.app/pkg/code.zip";
  u.updateMode = "delta";
  u.packageFormat = "mac-app-zip";
}

void same(UpdateInfo&) {}

class ManifestTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTest, Reading) {
  const ManifestCase& c = GetParam();
  DownloadHostRule rule({"download.vobbin.app"}, false);
  int asked = 0;
  // Counts how often the reader asks for the installed asset version, so that the test can tell
  // when the answer was not needed.
  auto installed = [&] {
    ++asked;
    return c.installed;
  };
  ManifestReading reading = readDevManifest(c.manifest, kManifestURL, c.current, installed, rule);
  // A wrong kind must stop the test here, as the branches below are chosen by the expected kind
  // and would otherwise compare an info that was never filled in.
  ASSERT_EQ(reading.kind, c.kind);
  if (c.kind == ManifestReading::Kind::UpToDate) {
    EXPECT_EQ(asked, 0);  // the frame packs are not looked at for an old version
    return;
  }
  // NoPackage rows end here: only their kind is checked.
  if (c.kind != ManifestReading::Kind::Available) return;
  UpdateInfo expected = fullUpdate();
  c.expect(expected);
  EXPECT_EQ(reading.info, expected);
  // The separate package URL has to follow the chosen package, so for a delta it is the URL of the
  // code-only zip and not that of the fallback.
  EXPECT_EQ(reading.packageURL, expected.directDownloadURL);
}

using K = ManifestReading::Kind;

// The rows differ from fullEntry() or deltaEntry() in one point or a few. "2.10.0" against "2.9.9"
// needs a comparison by number, since as text "2.10.0" sorts first. "../../pkg/app.dmg" loses its
// dot segments and gives the usual URL, while a blank inside a key, as in "pkg/app file.dmg",
// leaves no package at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTest,
    ::testing::Values(
        ManifestCase{"Full", fullEntry(), "A1", K::Available, same},
        ManifestCase{"KeyWithSlashesAndBlanks", fullEntry({{"key", " /pkg/app.dmg/ "}}), "A1", K::Available, same},
        ManifestCase{"KeyWithDotSegmentsStaysOnHost", fullEntry({{"key", "../../pkg/app.dmg"}}), "A1", K::Available,
                     same},
        ManifestCase{"SameVersion", fullEntry({{"version", "2.4.8"}}), "A1", K::UpToDate, same},
        ManifestCase{"TwoPartVersion", fullEntry({{"version", "2.4"}}), "A1", K::UpToDate, same},
        ManifestCase{"LetterVersion", fullEntry({{"version", "2.4.x"}}), "A1", K::UpToDate, same},
        ManifestCase{"TenIsNewerThanNine", fullEntry({{"version", "2.10.0"}}), "A1", K::Available,
                     [](UpdateInfo& u) { u.latestVersion = "2.10.0"; }, "2.9.9"},
        ManifestCase{"TopLevelVersionNotesMandatory",
                     Json{{"version", " 2.5.0 "},
                          {"notes", " 新 "},
                          {"mandatory", false},
                          {"platforms", {{"mac", {{"key", "pkg/app.dmg"}, {"size", 9000}, {"sha256", "FULLSUM"}}}}}},
                     "A1", K::Available,
                     [](UpdateInfo& u) {
                       // The version, notes and mandatory flag are read from the top level when
                       // the mac entry lacks them, and the blanks around the text are cut. The
                       // explicit false has to survive as a value of its own.
                       u.notes = "新";
                       u.mandatory = false;
                     }},
        ManifestCase{"BlankNotesStayEmpty", fullEntry({{"notes", "  "}}), "A1", K::Available,
                     [](UpdateInfo& u) { u.notes = ""; }},
        ManifestCase{"NamesAndDigests", fullEntry({{"filename", "a/b/app.dmg"}, {"size", "9000"}}), "A1",
                     K::Available,
                     [](UpdateInfo& u) {
                       // "a/b/app.dmg" is cut to its last part. The size is given as the text
                       // "9000", which does not count as a number and yields 0, the value for an
                       // unknown size.
                       u.filename = "app.dmg";
                       u.size = 0;
                     }},
        ManifestCase{"DeltaWithTopLevelAssets", [] {
                       // The required asset version may stand at the top level. " A1 " is trimmed
                       // and then equals the installed "A1", so the delta is chosen.
                       Json m = deltaEntry(Json::object());
                       m["assetsVersion"] = " A1 ";
                       return m;
                     }(),
                     "A1", K::Available, asDelta},
        ManifestCase{"DeltaForOtherAssets", deltaEntry({{"requiresAssetsVersion", "B2"}}), "A1", K::Available, same},
        ManifestCase{"DeltaForAnyAssets", deltaEntry({{"format", " MAC-APP-ZIP "}, {"filename", "x/c.zip"}}), "Z9",
                     K::Available,
                     [](UpdateInfo& u) {
                       // With no required asset version the delta fits any installed one, here
                       // "Z9". The format is matched after trimming and without regard to case,
                       // yet the info holds the plain "mac-app-zip" that asDelta sets.
                       asDelta(u);
                       u.filename = "c.zip";
                     }},
        ManifestCase{"DeltaWithoutInstalledAssets", deltaEntry(Json::object()), std::nullopt, K::Available, same},
        ManifestCase{"DeltaWithoutFullPackage",
                     [] {
                       // Without its key the full package cannot be fetched. The delta is still
                       // offered, but with no fallback to return to.
                       Json m = deltaEntry(Json::object());
                       m["platforms"]["mac"].erase("key");
                       return m;
                     }(),
                     "A1", K::Available,
                     [](UpdateInfo& u) {
                       asDelta(u);
                       u.fullFallback.reset();
                     }},
        ManifestCase{"KeyThatIsNoURL", fullEntry({{"key", "pkg/app file.dmg"}}), "A1", K::NoPackage, same},
        ManifestCase{"BlankKey", fullEntry({{"key", " / "}}), "A1", K::NoPackage, same},
        ManifestCase{"NoMacEntry", Json{{"version", "2.5.0"}}, "A1", K::NoPackage, same},
        ManifestCase{"MacNotAnObject", Json{{"version", "2.5.0"}, {"platforms", {{"mac", "x"}}}}, "A1",
                     K::NoPackage, same}),
    [](const auto& info) { return info.param.name; });

// The manifest's own path is dropped while its scheme, port and the key's query are kept:
// "/a/b/m.json" plus "pkg/app.dmg" gives "/pkg/app.dmg" on port 8123. A missing key gives no URL.
TEST(ManifestKey, ResolvesFromTheRootOfTheManifestHost) {
  DownloadHostRule rule({"download.vobbin.app"}, true);
  EXPECT_EQ(manifestKeyURL("pkg/app.dmg", "http://127.0.0.1:8123/a/b/m.json", rule), "http://127.0.0.1:8123/pkg/app.dmg");
  EXPECT_EQ(manifestKeyURL("pkg/app.dmg?x=1", kManifestURL, rule), "https://download.vobbin.app/pkg/app.dmg?x=1");
  EXPECT_FALSE(manifestKeyURL(std::nullopt, kManifestURL, rule));
  // The second argument decides about plain http on the loopback address: with true the URL above
  // was accepted, with false the same host is refused.
  DownloadHostRule strict({"download.vobbin.app"}, false);
  EXPECT_FALSE(manifestKeyURL("pkg/app.dmg", "http://127.0.0.1:8123/m.json", strict));
}

class ManifestCheckTest : public UpdaterTest {
 protected:
  // These must be set before the first updater() call, because `devMode` is handed over when the
  // updater is created.
  void SetUp() override {
    devMode = true;
    env["VOBBIN_DEV_MANIFEST_URL"] = kManifestURL;
  }
};

// A token is passed in, yet the manifest request must not carry it or the version header. The
// "checking" state is read before any pump(), so check() has to emit it directly.
TEST_F(ManifestCheckTest, ReadsWithoutCredentialsAndOffersThePackage) {
  updater().check("tok", true);
  ASSERT_EQ(checkHttp->buffered.size(), 1u);
  const auto& sent = checkHttp->buffered[0].request;
  EXPECT_EQ(sent.url, kManifestURL);
  EXPECT_FALSE(sent.header("Authorization"));
  EXPECT_FALSE(sent.header("X-Vobbin-Version"));
  EXPECT_EQ(state()["status"], "checking");
  checkHttp->answer(0, 200, fullEntry().dump());
  pump();
  EXPECT_EQ(state()["status"], "available");
  EXPECT_EQ(state()["latestVersion"], "2.5.0");
  EXPECT_EQ(mandatoryAt.size(), 1u);
  updater().openDownloadInBrowser();
  pump();
  EXPECT_EQ(opened.back(), "https://download.vobbin.app/pkg/app.dmg");
}

// The status is changed while the request is still open. The late answer may then emit one state,
// but must neither replace "verifying" nor store the offer, which the empty latestVersion shows.
TEST_F(ManifestCheckTest, AnswerArrivingWhileVerifyingOnlyResendsTheState) {
  updater().check(std::nullopt, true);
  Access::setStatus(updater(), "verifying");
  size_t shown = states.size();
  checkHttp->answer(0, 200, fullEntry().dump());
  pump();
  ASSERT_EQ(states.size(), shown + 1);
  EXPECT_EQ(state()["status"], "verifying");
  EXPECT_EQ(state()["latestVersion"], "");
}

// With `transportError` set the request fails without a response, and `status` and `body` are not
// used.
struct ManifestFailure {
  const char* name;
  std::optional<int> transportError;
  int status;
  std::string body;
  std::string manualError;  // empty: "up_to_date", also for an automatic read
};

class ManifestFailureTest : public ManifestCheckTest, public ::testing::WithParamInterface<ManifestFailure> {};

TEST_P(ManifestFailureTest, ManualShowsItAutomaticStaysQuiet) {
  const auto& c = GetParam();
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual);
    // Taken before check(), so it is the index of the request that check() is about to record.
    // Both rounds share one updater and its list.
    size_t i = checkHttp->buffered.size();
    updater().check(std::nullopt, manual);
    // Counted after check(), so that only states caused by the answer are compared for the
    // automatic read.
    size_t shown = states.size();
    if (c.transportError) {
      checkHttp->failBuffered(i, *c.transportError);
    } else {
      checkHttp->answer(i, c.status, c.body);
    }
    pump();
    if (c.manualError.empty()) {
      EXPECT_EQ(state()["status"], "up_to_date");
      EXPECT_EQ(state()["message"], "✓ 已是最新版本（v2.4.8）");
    } else if (manual) {
      EXPECT_EQ(state()["status"], "error");
      EXPECT_EQ(state()["error"], c.manualError);
    } else {
      EXPECT_EQ(states.size(), shown);
    }
  }
}

// "[]" parses as JSON but is no object, so it is reported like a failed read even with HTTP 200.
// The last row has no package either and still ends as up to date, so the version is judged before
// the package.
INSTANTIATE_TEST_SUITE_P(
    Answers, ManifestFailureTest,
    ::testing::Values(
        ManifestFailure{"Unreachable", net::urlerror::kCannotConnectToHost, 0, "",
                        "连不上开发版更新清单（无法连接到服务器（-1004）），请稍后再试。"},
        ManifestFailure{"NotFound", std::nullopt, 404, R"({"error":"gone"})",
                        "读取开发版更新清单失败（HTTP 404），请稍后再试。"},
        ManifestFailure{"NotAnObject", std::nullopt, 200, "[]", "读取开发版更新清单失败（HTTP 200），请稍后再试。"},
        ManifestFailure{"NoPackage", std::nullopt, 200, R"({"version":"2.5.0"})",
                        "更新清单中未找到有效的 Mac 安装包地址。"},
        ManifestFailure{"NotNewer", std::nullopt, 200, R"({"version":"2.4"})", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vobbin::updater
