// The updater end to end: the built bundle (or a copy of it) under Xvfb and
// openbox with real WebKitGTK, its settings page driven with xdotool, the
// update service as a loopback stand-in and the packages on a loopback
// nginx. Installing runs the real stand-in tools and apply-update script on
// a copy in a temporary folder that trusts a test key, never on the build.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e/pages/pages_rig.h"
#include "integration/updater/nginx_server.h"
#include "updater/app_updater.h"

namespace vobbin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken(48, 'T');
const std::string kNewVersion = "2.0.0";

// Opens the settings window and stays while the harness works in it; an
// update ends the program long before this does.
constexpr const char* kStayScript =
    "window.VobbinBridge.post({type: \"settings\"});\n"
    "await new Promise((resolve) => setTimeout(resolve, 120000));\n"
    "return {stayed: true};\n";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string helper(const std::string& name) { return std::string(VOBBIN_BUNDLE) + "/Contents/Helpers/" + name; }

// Runs a tool to its end; its output on failure.
::testing::AssertionResult tool(const std::vector<std::string>& argv) {
  std::string out;
  int status = runProgram(argv, &out, 120s);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": status " << status
                                       << "\n" << out;
}

std::optional<std::string> bundleVersion(const std::string& app) {
  static const std::regex version("<key>CFBundleShortVersionString</key>\\s*<string>([^<]*)</string>");
  std::smatch match;
  std::string plist = readText(app + "/Contents/Info.plist");
  if (!std::regex_search(plist, match, version)) return std::nullopt;
  return match[1].str();
}

// Processes whose program is `executable` (not zombies).
std::vector<pid_t> runningFrom(const std::string& executable) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    auto exe = fs::read_symlink(entry.path() / "exe", linkError);
    if (linkError || exe.string() != executable) continue;
    std::string stat = readText(entry.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Ends a process this test caused (an orphan that reparented to it): SIGTERM,
// then SIGKILL after 5 s.
void endProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  bool ended = PagesRig::waitUntil(
      [&] {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == pid || ::kill(pid, 0) != 0;
      },
      5s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Everything below `folder`, as paths relative to it.
std::vector<std::string> treeOf(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  return out;
}

// The update check answer offering one package.
struct Offer {
  std::string filename;
  std::string sha256;
  int64_t size = 0;
  bool codeOnly = false;
  Json answer() const {
    return Json{{"hasUpdate", true},
                {"latestVersion", kNewVersion},
                {"mandatory", false},
                {"notes", "e2e release"},
                {"size", size},
                {"sha256", sha256},
                {"updateMode", codeOnly ? "delta" : "full"},
                {"packageFormat", codeOnly ? "mac-app-zip" : "mac-dmg"},
                {"filename", filename},
                {"downloadPath", "/api/update/installer?platform=mac"}};
  }
};

// The rig with the cloud stand-in as the update service, whose installer
// endpoint redirects to the offered package on nginx.
class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relaunched program is an orphan; as its reaper the test can end it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(rig.ready()) << "certificates, stand-ins or openbox";
    ASSERT_TRUE(nginx.ok()) << nginx.errors();
    rig.cloud().setAnswer([this](const Received& r) -> Reply {
      std::lock_guard lock(mutex_);
      if (r.path.rfind("/api/update/check", 0) == 0) return {200, offer_.answer().dump()};
      if (r.path.rfind("/api/update/installer", 0) == 0) {
        return {302, "", {{"Location", nginx.url("/packages/" + offer_.filename)}}};
      }
      return {200, "{}"};
    });
    // A cloud session: its token goes to the update service, never to the package host.
    const std::string session = rig.dataDir() + "/cloud-session.json";
    std::ofstream(session) << Json{{"schemaVersion", 1}, {"token", kToken}, {"accountId", "e2e-account"}}.dump();
    ::chmod(session.c_str(), 0600);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- application stderr ---\n" << rig.standardError() << "\n";
  }

  void setOffer(Offer offer) {
    std::lock_guard lock(mutex_);
    offer_ = std::move(offer);
  }
  // Puts `path` on nginx as the offered package.
  Offer publish(const std::string& path, const std::string& filename, bool codeOnly) {
    fs::create_directories(packages);
    fs::copy_file(path, packages + "/" + filename, fs::copy_options::overwrite_existing);
    auto digest = updater::AppUpdater::sha256Hex(path);
    EXPECT_TRUE(digest.ok());
    Offer offer{filename, digest.ok() ? digest.value() : "", static_cast<int64_t>(fs::file_size(path)), codeOnly};
    setOffer(offer);
    return offer;
  }
  std::map<std::string, std::string> environment(bool devMode) {
    return {{"VOBBIN_DEV_MODE", devMode ? "1" : "0"},
            {"VOBBIN_UPDATE_API_BASE", rig.cloud().baseUrl() + "/"},
            // A desktop's own session bus stays out of reach.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + rig.work("no-bus")}};
  }

  size_t requestsTo(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : rig.cloud().received()) n += r.path.rfind(prefix, 0) == 0;
    return n;
  }
  std::optional<Received> lastRequestTo(const std::string& prefix) {
    std::optional<Received> last;
    for (const auto& r : rig.cloud().received()) {
      if (r.path.rfind(prefix, 0) == 0) last = r;
    }
    return last;
  }
  // Presses the control on the settings page's home tab until the service
  // hears one more request of that kind (the page may still be loading).
  void pressUntilRequested(const std::string& accessKey, const std::string& prefix) {
    size_t before = requestsTo(prefix);
    for (int press = 0; press < 5; ++press) {
      ASSERT_TRUE(rig.activate(settingsWin));
      ASSERT_TRUE(rig.key({"alt+1", accessKey}));
      if (PagesRig::waitUntil([&] { return requestsTo(prefix) > before; }, 3s)) return;
    }
    FAIL() << "no request to " << prefix << " after pressing " << accessKey;
  }
  // The settings window of a launch.
  void openSettings() {
    auto window = rig.waitForWindow("^Vobbin$", 40s);
    ASSERT_TRUE(window) << "the settings window";
    settingsWin = *window;
  }
  void checkAndInstall() {
    ASSERT_NO_FATAL_FAILURE(pressUntilRequested("alt+c", "/api/update/check"));
    ASSERT_NO_FATAL_FAILURE(pressUntilRequested("alt+d", "/api/update/installer"));
  }
  bool pageShows(const std::string& text, std::chrono::seconds timeout) {
    return PagesRig::waitUntil([&] { return rig.pageText(settingsWin).find(text) != std::string::npos; }, timeout);
  }
  std::string cacheFolder() const { return rig.work(".cache"); }
  static std::string madeFolder(const std::string& path) {
    fs::create_directories(path);
    return path;
  }

  PagesRig rig{VOBBIN_APP};
  std::string packages = madeFolder(rig.work("www") + "/packages");
  testing::NginxServer nginx{rig.work("www")};
  std::string settingsWin;

 private:
  std::mutex mutex_;
  Offer offer_;
};

class UpdaterEndToEnd : public UpdateEndToEnd {};

TEST_F(UpdaterEndToEnd, DeveloperCheckArrivesOnItsTimerWithVersionAndQuery) {
  // A plain loopback service: outside a self-test the test CA is not trusted.
  StandIn service(nullptr, [](const Received&) { return Reply(200, R"({"hasUpdate":false})"); });
  auto env = environment(true);
  env["VOBBIN_UPDATE_API_BASE"] = service.baseUrl() + "/";
  const auto launched = Clock::now();
  ASSERT_TRUE(rig.start({}, env));
  ASSERT_TRUE(PagesRig::waitUntil([&] { return service.count() >= 1; }, 25s)) << "no update check";
  std::this_thread::sleep_for(1s);
  auto requests = service.received();
  ASSERT_EQ(requests.size(), 1u) << "one check at launch, the next only after hours";
  const Received& check = requests[0];
  double after = std::chrono::duration<double>(check.at - launched).count();
  EXPECT_GE(after, 2.5);
  EXPECT_LT(after, 15.0);
  const std::string version = bundleVersion(VOBBIN_BUNDLE).value_or("?");
  EXPECT_EQ(check.method, "GET");
  const std::string escaped = std::regex_replace(version, std::regex("\\."), "\\.");
  const std::regex query("/api/update/check\\?platform=mac&version=" + escaped + "&assetsVersion=[^&]+&supportsDelta=1");
  EXPECT_TRUE(std::regex_match(check.path, query)) << check.path;
  EXPECT_EQ(check.header("X-Vobbin-Version"), version);
  EXPECT_EQ(check.authorization, "Bearer " + kToken);
  EXPECT_EQ(rig.stop(), 0);
}

TEST_F(UpdaterEndToEnd, PageChecksAndDownloadsFromNginxWithoutTheToken) {
  const std::string junk = rig.work("junk.tar.gz");
  std::ofstream(junk, std::ios::binary) << std::string(300 * 1024, 'j');
  Offer offer = publish(junk, "Vobbin-2.0.0.tar.gz", false);
  offer.sha256 = std::string(64, '0');  // not what nginx serves
  setOffer(offer);

  const auto launched = Clock::now();
  ASSERT_TRUE(rig.launch(kStayScript, environment(true)));
  ASSERT_NO_FATAL_FAILURE(openSettings());
  std::this_thread::sleep_until(launched + 5s);
  EXPECT_EQ(requestsTo("/api/update/check"), 0u) << "a self-test makes no check of its own";

  ASSERT_NO_FATAL_FAILURE(checkAndInstall());
  auto check = lastRequestTo("/api/update/check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->header("X-Vobbin-Version"), bundleVersion(VOBBIN_BUNDLE));
  EXPECT_EQ(check->authorization, "Bearer " + kToken);
  auto installer = lastRequestTo("/api/update/installer");
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->path, "/api/update/installer?platform=mac");
  EXPECT_EQ(installer->authorization, "Bearer " + kToken);

  ASSERT_TRUE(pageShows("安装包校验未通过，请点击重试更新。", 20s));
  auto log = nginx.log();
  ASSERT_FALSE(log.empty());
  for (const auto& line : log) {
    EXPECT_EQ(line.uri, "/packages/Vobbin-2.0.0.tar.gz");
    EXPECT_EQ(line.authorization, "-") << "the token never reaches the package host";
  }
  EXPECT_EQ(log.back().status, 200);
  for (const auto& entry : treeOf(cacheFolder())) {
    EXPECT_EQ(entry.find("Vobbin-2.0.0.tar.gz"), std::string::npos) << "a package that failed its digest is gone";
  }
  EXPECT_EQ(rig.stop(), 0);
}

// A copy of the built bundle trusting a test key, and newer versions of it.
class InstallEndToEnd : public UpdateEndToEnd {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UpdateEndToEnd::SetUp());
    ASSERT_TRUE(tool({VOBBIN_PACKAGE_TOOL, "keygen", "--private", key, "--public", publicKey}));
    ASSERT_NO_FATAL_FAILURE(copyBuiltBundle(copy));
    oldVersion = bundleVersion(copy).value_or("");
    ASSERT_FALSE(oldVersion.empty());
    rig.useApp(copy + "/Contents/MacOS/Vobbin");
  }
  void TearDown() override {
    // Also a program the script opened after a failed step of the test.
    for (pid_t pid : runningFrom(copy + "/Contents/MacOS/Vobbin")) {
      if (pid != rig.pid()) endProcess(pid);
    }
    UpdateEndToEnd::TearDown();
  }

  // folder/Vobbin.app: the built bundle, trusting the test key.
  void copyBuiltBundle(const std::string& app) {
    fs::create_directories(fs::path(app).parent_path());
    ASSERT_TRUE(tool({helper("ditto"), VOBBIN_BUNDLE, app}));
    ASSERT_TRUE(tool({VOBBIN_PACKAGE_TOOL, "trusted-keys", app + "/Contents/Resources/trusted-keys.pem", publicKey}));
  }
  // A newer version of the copy.
  std::string newVersionApp(const std::string& name) {
    std::string app = rig.work(name) + "/Vobbin.app";
    copyBuiltBundle(app);
    EXPECT_TRUE(tool({helper("plutil"), "-replace", "CFBundleShortVersionString", "-string", kNewVersion,
                      app + "/Contents/Info.plist"}));
    return app;
  }
  // A signed package of the newer version, offered.
  void offerPackage(bool codeOnly) {
    std::string app = newVersionApp("new");
    const std::string filename = codeOnly ? "Vobbin-2.0.0-code.zip" : "Vobbin-2.0.0.tar.gz";
    const std::string out = rig.work(filename);
    ASSERT_TRUE(tool({VOBBIN_PACKAGE_TOOL, codeOnly ? "code-zip" : "image", "--key", key, app, out}));
    publish(out, filename, codeOnly);
    installed = filename;
  }

  // The program quit by itself for the update.
  void expectQuit() {
    int status = rig.waitEnd(45s);
    ASSERT_NE(status, -1) << "the program did not quit for the update";
    EXPECT_EQ(status, 0);
  }
  // The apply-update script opened the copy again: a new process of its
  // executable with a window of its own.
  void expectRelaunched() {
    const std::string executable = copy + "/Contents/MacOS/Vobbin";
    ASSERT_TRUE(PagesRig::waitUntil(
        [&] {
          auto pids = runningFrom(executable);
          if (pids.empty()) return false;
          relaunched = pids[0];
          return true;
        },
        45s))
        << "nothing runs from " << executable;
    std::string cmdline = readText("/proc/" + std::to_string(relaunched) + "/cmdline");
    EXPECT_EQ(cmdline.find("--self-test"), std::string::npos) << "a normal launch";
    ASSERT_TRUE(PagesRig::waitUntil(
        [&] {
          std::string out;
          return runProgram({"xdotool", "search", "--pid", std::to_string(relaunched)}, &out, 5s) == 0 &&
                 !out.empty();
        },
        30s))
        << "the relaunched program shows no window";
    EXPECT_EQ(::kill(relaunched, 0), 0) << "it keeps running";
  }
  // The copy after the script: that version, intact by its seal when it was
  // swapped, nothing staged or backed up beside it, the script, the unpacked
  // or mounted application and the installed package cleaned away.
  void expectCopyAt(const std::string& version, bool swapped) {
    EXPECT_EQ(bundleVersion(copy), version);
    if (swapped) {
      EXPECT_TRUE(tool({helper("codesign"), "--verify", "--deep", "--strict", copy}));
    }
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(fs::path(copy).parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"Vobbin.app"});
    for (const auto& entry : treeOf(cacheFolder())) {
      const std::string name = fs::path(entry).filename().string();
      EXPECT_TRUE(name.rfind("apply-update-", 0) != 0 && name.rfind("code-extract-", 0) != 0 &&
                  name.rfind("vobbin-mount-", 0) != 0 && name != installed)
          << entry << " left in the working folder";
    }
  }

  // The copy in a self-test presses check and install on its page, quits,
  // and runs again at the new version.
  void updateThroughThePage(bool codeOnly) {
    ASSERT_NO_FATAL_FAILURE(offerPackage(codeOnly));
    ASSERT_TRUE(rig.launch(kStayScript, environment(false)));
    ASSERT_NO_FATAL_FAILURE(openSettings());
    ASSERT_NO_FATAL_FAILURE(checkAndInstall());
    ASSERT_NO_FATAL_FAILURE(expectQuit());
    ASSERT_NO_FATAL_FAILURE(expectRelaunched());
    expectCopyAt(kNewVersion, true);
  }

  std::string key = rig.work("test-key.pem");
  std::string publicKey = rig.work("test-key.pub.pem");
  std::string copy = rig.work("apps") + "/Vobbin.app";
  std::string oldVersion;
  std::string installed;  // the package file offered last
  pid_t relaunched = -1;
};

TEST_F(InstallEndToEnd, FullImageReplacesTheCopyAndRelaunches) {
  ASSERT_NO_FATAL_FAILURE(updateThroughThePage(false));
  EXPECT_FALSE(nginx.log().empty());
}

TEST_F(InstallEndToEnd, CodeOnlyArchiveReplacesTheCopyAndRelaunches) {
  ASSERT_NO_FATAL_FAILURE(updateThroughThePage(true));
  // The archive held no frame packs: the local ones were merged in.
  EXPECT_TRUE(fs::exists(copy + "/Contents/Resources/idle-frames"));
  EXPECT_EQ(treeOf(copy + "/Contents/Resources/idle-frames"),
            treeOf(std::string(VOBBIN_BUNDLE) + "/Contents/Resources/idle-frames"));
}

TEST_F(InstallEndToEnd, TamperedPackageAndFailedSwapKeepTheOldCopy) {
  // Signed, then one byte of a page script changed, then packed as it is.
  std::string tampered = newVersionApp("tampered");
  ASSERT_TRUE(tool({VOBBIN_PACKAGE_TOOL, "sign", "--key", key, tampered}));
  std::ofstream(tampered + "/Contents/Resources/pet.js", std::ios::app) << " ";
  const std::string tamperedImage = rig.work("Vobbin-2.0.0-tampered.tar.gz");
  ASSERT_TRUE(tool({"bsdtar", "-czf", tamperedImage, "-C", fs::path(tampered).parent_path().string(), "Vobbin.app"}));
  publish(tamperedImage, "Vobbin-2.0.0-tampered.tar.gz", false);

  // The swap's second rename (the new copy into place) fails.
  const std::string bin = rig.work("bin");
  fs::create_directories(bin);
  std::ofstream(bin + "/mv") << "#!/bin/sh\ncase \"$1\" in *.updating) exit 1;; esac\nexec /bin/mv \"$@\"\n";
  fs::permissions(bin + "/mv", fs::perms::owner_all);
  auto env = environment(false);
  env["PATH"] = bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  ASSERT_TRUE(rig.launch(kStayScript, env));
  ASSERT_NO_FATAL_FAILURE(openSettings());
  ASSERT_NO_FATAL_FAILURE(checkAndInstall());
  ASSERT_TRUE(pageShows("新版应用签名验证失败，已中止替换。", 30s)) << rig.pageText(settingsWin);
  EXPECT_EQ(::kill(rig.pid(), 0), 0) << "the program keeps running";
  EXPECT_EQ(bundleVersion(copy), oldVersion);
  for (const auto& entry : treeOf(cacheFolder())) {
    EXPECT_EQ(fs::path(entry).filename().string().rfind("apply-update-", 0), std::string::npos) << "no script";
  }

  // A sound package then, whose swap fails: the old copy is put back and opened again.
  ASSERT_NO_FATAL_FAILURE(offerPackage(false));
  ASSERT_NO_FATAL_FAILURE(checkAndInstall());
  ASSERT_NO_FATAL_FAILURE(expectQuit());
  ASSERT_NO_FATAL_FAILURE(expectRelaunched());
  expectCopyAt(oldVersion, false);
  endProcess(relaunched);

  ASSERT_TRUE(rig.launch("return {answered: true};", environment(false)));
  auto output = rig.finish(40s);
  ASSERT_TRUE(output) << "the old copy does not answer a self-test";
  auto answer = parseJson(*output);
  ASSERT_TRUE(answer) << *output;
  EXPECT_EQ((*answer)["answered"], true);
}

}  // namespace
}  // namespace vobbin::e2e
