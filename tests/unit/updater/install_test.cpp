// Installing an accepted package with fake tools and frame packs: the two
// installers' calls, every failure with the files it removes and the state
// it leaves, the switch to the full package, the manual fallback and the
// hand-over to the apply-update script.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "common/files.h"
#include "common/url.h"
#include "updater_fixture.h"

namespace vobbin::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs both installers from the verify step to the start of the script, with real files in a
// temporary working folder. tool() answers the external tools and creates or removes the folders
// that those tools would, while flags answer for the frame packs. A test sets the flags and
// statuses first, then calls install(), then compares the recorded calls, the published states,
// the files left behind and the script text. The defaults let both installers succeed, so a test
// changes just the step it is about. The failure table does this row by row with one shared set of
// checks.
constexpr const char* kHelpers = "/opt/Apps/Vobbin.app/Contents/Helpers/";
constexpr const char* kKeys = "/opt/Apps/Vobbin.app/Contents/Resources/trusted-keys.pem";

std::string attachAnswer(const std::string& mount) {
  // The empty dictionary in front makes the reader pass over an entity without a mount point, as
  // it must for a real answer with several entities.
  return "<plist version=\"1.0\"><dict><key>system-entities</key><array><dict/>"
         "<dict><key>mount-point</key><string>" +
         mount + "</string></dict></array></dict></plist>";
}

class InstallTest : public UpdaterTest {
 public:  // the failure rows arrange the fixture through a reference
  using UpdaterTest::folder;
  using UpdaterTest::locationProbe;
  using UpdaterTest::processes;

  InstallTest() {
    // The callbacks read the flags when they are called, so a test can still change them after
    // construction. The comma operator logs the question before the answer is returned, so failed
    // questions are in packLog too.
    framePacks = FramePackOps{
        .hasAllBundledFrames = [this] { return log("bundled"), bundled; },
        .seedFromBundleIfNeeded = [this] { return log("seed"), seeded; },
        .hasAllExternalFrames = [this] { return log("external"), external; },
        .hydrateBundleFrames = [this](const std::string& resources) { return log("hydrate " + resources), hydrated; },
    };
    processes->handler = [this](const FakeProcesses::Call& call) { return tool(call); };
    // The folder has to exist before the two packages are written into it.
    EXPECT_TRUE(prepareWorkingFolder(folder).ok());
    writeBytes(zip, "zip bytes");
    writeBytes(image, "image bytes");
  }

  // The tools as the fake answers them, after the test's settings.
  Result<platform::ProcessOutput> tool(const FakeProcesses::Call& call) {
    std::string line = call.line();
    // The match is on the start of the line, so "codesign --verify" stops the checks but lets
    // "codesign --force" through. An error here means that the tool never ran, which the installer
    // treats differently from a tool that ran and returned a bad status.
    for (const auto& prefix : notStarted) {
      if (line.rfind(prefix, 0) == 0) return Error::posix(ENOENT);
    }
    // Comes before the tool's effects, so a test can change the surroundings at a known point in
    // the middle of an installation.
    if (onRun) onRun(line);
    platform::ProcessOutput out;
    std::string name = baseName(call.program);
    const auto& a = call.args;
    if (name == "ditto") {
      out.status = dittoStatus;
      if (dittoStatus == 0) {
        // The arguments are -xk, the zip and the destination, so index 2 is the folder to unpack
        // into. at() throws if the call ever has fewer.
        for (const auto& app : zipApps) fs::create_directories(a.at(2) + "/" + app + "/Contents");
      }
    } else if (name == "hdiutil" && a.at(0) == "attach") {
      out.status = attachStatus;
      if (attachStatus == 0) {
        fs::create_directories(mount);
        for (const auto& app : imageApps) fs::create_directories(mount + "/" + app + "/Contents");
      }
      // The answer is filled in even when attachStatus is not 0, so the "attach fails" row proves
      // that the status decides and not the printed mount point.
      out.standardOutput = attachOutput.value_or(attachAnswer(mount));
    } else if (name == "hdiutil" && a.at(0) == "detach") {
      // Removing the folder makes a detach visible on disk, where left() looks for mounts.
      fs::remove_all(a.at(1));
    } else if (name == "codesign") {
      // Three kinds of call share this tool: the check against the trusted keys, the signing that
      // starts with --force, and the plain check that remains. Each has its own status so that a
      // test can fail one of them alone.
      bool trusted = std::find(a.begin(), a.end(), "--trusted-keys") != a.end();
      bool sign = a.at(0) == "--force";
      out.status = trusted ? trustedStatus : sign ? resignStatus : verifyStatus;
    }
    return out;
  }

  void log(const std::string& entry) { packLog.push_back(entry); }

  UpdateInfo delta(bool withFallback = true) {
    UpdateInfo u = package(100);
    u.mandatory = false;
    u.notes = "修复";
    u.updateMode = "delta";
    u.packageFormat = "mac-app-zip";
    u.filename = "pkg.zip";
    // Without a full package there is nothing to switch to, and the failure has to end with the
    // code-only update still on offer.
    if (withFallback) {
      FallbackPackage full;
      full.filename = "full.dmg";
      full.size = 9000;
      full.sha256 = "ab";
      full.directDownloadURL = "https://download.vobbin.app/full.dmg";
      u.fullFallback = full;
    }
    return u;
  }
  UpdateInfo full() { return package(100); }

  void install(const UpdateInfo& u) {
    updater().applyAvailableUpdate(u);
    // The package path must fit the format, as the format also decides which installer runs.
    Access::verify(updater(), u.packageFormat == "mac-app-zip" ? zip : image, u);
    pump();
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : states) out.push_back(s["status"]);
    return out;
  }
  // Names in the working folder that start with `prefix`.
  std::vector<std::string> left(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }
  // at(0) throws when no such folder is there, so the test fails instead of reading past the end
  // of an empty list.
  std::string extractFolder() const { return folder + "/" + left("code-extract-").at(0); }
  bool detached() const {
    // Looks at the tools that were run, so a detach written into the script's text does not count.
    for (const auto& l : processes->lines()) {
      if (l.rfind("hdiutil detach", 0) == 0) return true;
    }
    return false;
  }
  std::string script() const { return folder + "/" + left("apply-update-").at(0); }

  // Base classes are constructed first, so folder is already set when these paths are built from
  // it.
  std::string zip = folder + "/pkg.zip";
  std::string image = folder + "/pkg.dmg";
  // Lies in the working folder under the prefix that left() is asked for, so the failure table can
  // tell whether the mount is still there.
  std::string mount = folder + "/vobbin-mount-ABC123";
  bool bundled = true, seeded = true, external = true, hydrated = true;
  std::vector<std::string> packLog;
  std::vector<std::string> zipApps{"Vobbin.app"};
  std::vector<std::string> imageApps{"Vobbin.app"};
  int dittoStatus = 0, attachStatus = 0, trustedStatus = 0, resignStatus = 0, verifyStatus = 0;
  // Replaces the usual attach answer when set; the mount folder is still created.
  std::optional<std::string> attachOutput;
  std::set<std::string> notStarted;  // calls starting with one of these cannot start
  std::function<void(const std::string&)> onRun;
};

TEST_F(InstallTest, CodeZipRunsTheToolsInOrderAndHandsOverToTheScript) {
  install(delta());
  EXPECT_THAT(statuses(), ElementsAre("available", "verifying", "installing"));
  EXPECT_EQ(state()["message"], "轻量代码包校验通过，正在快速替换并重启Vobbin…");
  std::string extract = extractFolder();
  // The pattern is that of a random UUID: 4 opens the third group, and 8, 9, A or B the fourth.
  EXPECT_THAT(extract, MatchesRegex(".*/code-extract-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
  std::string app = extract + "/Vobbin.app";
  // The check against the trusted keys has to come first, on the bundle as it was delivered.
  // Adding the frames changes the bundle and breaks that signature, so it is signed again ad hoc
  // ("-"), and the last check leaves out the trusted keys, which an ad hoc signature could not
  // satisfy.
  EXPECT_THAT(processes->lines(),
              ElementsAre("ditto -xk " + zip + " " + extract,
                          "codesign --verify --deep --strict --trusted-keys " + std::string(kKeys) +
                              " --newer-than 2.4.8 " + app,
                          "codesign --force --sign - " + app, "codesign --verify --deep --strict " + app));
  // rfind with position 0 tests for a prefix: the tools must come from the application's own
  // Helpers folder, not from the search path.
  for (const auto& call : processes->calls) EXPECT_EQ(call.program.rfind(kHelpers, 0), 0u) << call.program;
  // With the bundled frames present the external ones are not asked about, and seeding comes after
  // the merge.
  EXPECT_THAT(packLog, ElementsAre("bundled", "hydrate " + app + "/Contents/Resources", "seed"));
  ASSERT_EQ(processes->spawned.size(), 1u);
  EXPECT_EQ(processes->spawned[0].program, "/bin/sh");
  EXPECT_THAT(processes->spawned[0].args, ElementsAre(script()));
  // The unpacked folder is the script's copy source, so its removal is left to the script, which
  // does it after the swap and then deletes itself.
  EXPECT_THAT(*readBytes(script()), HasSubstr("\nrm -rf '" + extract + "' '" + zip + "'\nrm -f '" + script() + "'\n"));
  EXPECT_EQ(terminateRequests, 1);
  EXPECT_EQ(state()["status"], "installing");
}

TEST_F(InstallTest, ImageIsAttachedCheckedAndDetachedByTheScript) {
  install(full());
  EXPECT_THAT(statuses(), ElementsAre("available", "verifying", "installing"));
  EXPECT_EQ(state()["message"], "正在自动更新并重启Vobbin，请稍候…");
  // The image's application is not altered, so there is no merge and no new signature, and one
  // check is enough here; the script checks its own copy again.
  EXPECT_THAT(processes->lines(),
              ElementsAre("hdiutil attach " + image + " -nobrowse -readonly -plist",
                          "codesign --verify --deep --strict --trusted-keys " + std::string(kKeys) +
                              " --newer-than 2.4.8 " + mount + "/Vobbin.app"));
  EXPECT_TRUE(packLog.empty());
  // The script copies from the mounted image, so the detach must wait until the copy is done; the
  // installer itself must leave the image attached.
  EXPECT_THAT(*readBytes(script()), HasSubstr("\n'" + std::string(kHelpers) + "hdiutil' detach '" + mount +
                                              "' -force >/dev/null 2>&1 || true\nrm -f '" + image + "'\n"));
  EXPECT_EQ(terminateRequests, 1);
}

TEST_F(InstallTest, ScriptIsPrivateWaitsForThisProcessAndUsesTheRealDelays) {
  install(full());
  struct stat st {};
  // lstat does not follow links, so a link in the script's place would show its own mode.
  ASSERT_EQ(::lstat(script().c_str(), &st), 0);
  // The mask 07777 also covers the set-user, set-group and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_THAT(script(), MatchesRegex(".*/apply-update-[0-9A-F-]{36}\\.sh"));
  std::string text = *readBytes(script());
  // These are the fake's default pid and start; the script needs both to recognise this process.
  EXPECT_THAT(text, HasSubstr("\nPID=4242 START=987654\n"));
  EXPECT_THAT(text, HasSubstr("-ge 80 ]"));  // about 20 s before the kill
  EXPECT_THAT(text, HasSubstr("\n  sleep 0.25\n"));
  EXPECT_THAT(text, HasSubstr(" && '" + std::string(kHelpers) + "codesign' --verify --deep --strict "));
  // Outside developer mode the script must not edit Info.plist at all.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("plutil")));
}

TEST_F(InstallTest, DeveloperInstallPatchesTheStagedCopy) {
  devMode = true;
  // Two keys are set, so two text replacements follow the VobbinDevMode one; absent keys add no
  // command.
  info["CFBundleIdentifier"] = "app.vobbin.dev";
  info["VobbinDevManifestURL"] = "http://127.0.0.1:9/m.json";
  install(full());
  std::string text = *readBytes(script());
  const std::string staged = "'/opt/Apps/Vobbin.app.updating'";
  // The edits go to the .updating copy, as the image is attached read-only. They sit between the
  // copy and the check, with a new signature after the last edit, so the check sees the bundle in
  // its final form.
  EXPECT_THAT(text, HasSubstr(" && '" + std::string(kHelpers) + "plutil' -replace VobbinDevMode -bool true " + staged +
                              "/Contents/Info.plist && '" + kHelpers + "plutil' -replace CFBundleIdentifier -string "
                              "'app.vobbin.dev' " + staged + "/Contents/Info.plist && '" + kHelpers +
                              "plutil' -replace VobbinDevManifestURL -string 'http://127.0.0.1:9/m.json' " + staged +
                              "/Contents/Info.plist && '" + kHelpers + "codesign' --force --sign - " + staged + " && '" +
                              kHelpers + "codesign' --verify --deep --strict " + staged + "; then\n"));
}

// One row of the failure table.
struct FailureRow {
  const char* name;
  bool image;          // the full package, else the code-only one
  bool withFallback;   // the code-only update has a full package
  std::function<void(InstallTest&)> arrange;
  std::string error;   // the error text; "*" for the platform's
  bool switched;       // the full package is now on offer
  bool packageKept;
  bool extractKept;    // the unpacked folder (code-only) or the mount (image) is still there
  bool detach;         // the image was detached
};

// Copied into a string because strerror may reuse its buffer. It must stay above kRows, which
// copies it during static initialization in order of definition.
const std::string kNotFound = std::strerror(ENOENT);

// Two patterns run through the code-only rows. When the location, the packs, the merge or a
// refused re-signing is the reason, the zip is removed, and the full package is offered if there
// is one. Other failures keep the zip for a retry. A tool that cannot be started leaves the
// unpacked folder in place, while one that ran and refused has it removed. With an image, a
// missing application or a refused check detaches it; an attach answer without a mount point
// cannot, as there is no path to detach.
const FailureRow kRows[] = {
    {"location not replaceable", false, true,
     [](InstallTest& t) { t.locationProbe->writable = [](const std::string&) { return false; }; },
     text::kReasonLocation, true, false, false, false},
    {"location, no full package", false, false,
     [](InstallTest& t) { t.locationProbe->writable = [](const std::string&) { return false; }; },
     text::kReasonLocation, false, false, false, false},
    {"packs unusable", false, true, [](InstallTest& t) { t.bundled = t.seeded = false; }, text::kReasonLocalAssets,
     true, false, false, false},
    {"packs unusable, no full package", false, false, [](InstallTest& t) { t.bundled = t.external = false; },
     text::kReasonLocalAssets, false, false, false, false},
    {"working folder refused", false, true, [](InstallTest& t) { ::chmod(t.folder.c_str(), 0770); },
     std::strerror(EACCES), false, true, false, false},
    {"ditto not started", false, true, [](InstallTest& t) { t.notStarted = {"ditto"}; }, kNotFound, false, true, true,
     false},
    {"ditto fails", false, true, [](InstallTest& t) { t.dittoStatus = 1; }, "解压轻量代码更新包失败，请点击重试。",
     false, true, false, false},
    {"no application in the zip", false, true, [](InstallTest& t) { t.zipApps = {"Vobbin"}; },
     "轻量更新包内未找到Vobbin应用程序。", false, true, false, false},
    {"first check refuses", false, true, [](InstallTest& t) { t.trustedStatus = 1; },
     "轻量更新包签名验证失败，已中止替换。", false, true, false, false},
    {"first check not started", false, true, [](InstallTest& t) { t.notStarted = {"codesign --verify"}; }, kNotFound,
     false, true, true, false},
    {"merge fails", false, true, [](InstallTest& t) { t.hydrated = false; }, text::kReasonMerge, true, false, false,
     false},
    {"merge fails, no full package", false, false, [](InstallTest& t) { t.hydrated = false; }, text::kReasonMerge,
     false, false, false, false},
    {"re-sign fails", false, true, [](InstallTest& t) { t.resignStatus = 1; }, text::kReasonResign, true, false, false,
     false},
    {"re-check fails", false, true, [](InstallTest& t) { t.verifyStatus = 1; }, text::kReasonResign, true, false,
     false, false},
    {"re-sign not started", false, true, [](InstallTest& t) { t.notStarted = {"codesign --force"}; }, kNotFound,
     false, true, true, false},
    {"attach fails", true, false, [](InstallTest& t) { t.attachStatus = 1; }, "挂载新版安装包失败，请点击重试。", false,
     true, false, false},
    {"attach answers no mount point", true, false, [](InstallTest& t) { t.attachOutput = "<plist><dict/></plist>"; },
     "挂载新版安装包失败，请点击重试。", false, true, true, false},
    {"attach not started", true, false, [](InstallTest& t) { t.notStarted = {"hdiutil attach"}; }, kNotFound, false,
     true, false, false},
    {"no application on the image", true, false, [](InstallTest& t) { t.imageApps = {}; },
     "安装包内未找到Vobbin应用程序。", false, true, false, true},
    {"image check refuses", true, false, [](InstallTest& t) { t.trustedStatus = 1; },
     "新版应用签名验证失败，已中止替换。", false, true, false, true},
    {"image check not started", true, false, [](InstallTest& t) { t.notStarted = {"codesign"}; }, kNotFound, false,
     true, true, false},
    {"start time unknown", true, false, [](InstallTest& t) { t.processes->start.reset(); }, std::strerror(ESRCH),
     false, true, true, false},
    {"script folder opened to others", true, false,
     [](InstallTest& t) {
       // Opening the folder to its group at the signature check lets the earlier steps pass, so
       // the refusal comes when the script is to be written.
       t.onRun = [&t](const std::string& line) {
         if (line.rfind("codesign", 0) == 0) ::chmod(t.folder.c_str(), 0770);
       };
     },
     std::strerror(EACCES), false, true, true, false},
    {"script not started", true, false, [](InstallTest& t) { t.processes->spawnError = Error::posix(EAGAIN); },
     std::strerror(EAGAIN), false, true, true, false},
};

class InstallFailureTest : public InstallTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(InstallFailureTest, RemovesWhatTheRowSaysAndEndsInError) {
  const FailureRow& row = GetParam();
  // Has to run before the installation, because the settings are read while it is under way.
  row.arrange(*this);
  UpdateInfo offered = row.image ? full() : delta(row.withFallback);
  install(offered);
  ::chmod(folder.c_str(), 0700);

  // Stops the test when states are missing, as size() - 2 is unsigned and would wrap around for
  // fewer than two.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[states.size() - 2]["status"], "installing");  // always before the installer's outcome
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], row.error);
  EXPECT_EQ(terminateRequests, 0);
  // Holds for a failed spawn too: a script that will not run must not stay behind.
  EXPECT_TRUE(left("apply-update-").empty());
  EXPECT_EQ(regularFileExists(row.image ? image : zip), row.packageKept);
  // The prefix follows the package kind: an image leaves a mount folder, a zip an unpacked one.
  EXPECT_EQ(!left(row.image ? "vobbin-mount-" : "code-extract-").empty(), row.extractKept);
  EXPECT_EQ(detached(), row.detach);

  const auto& latest = Access::latest(updater());
  ASSERT_TRUE(latest);
  if (row.switched) {
    // The switched offer carries no further full package, so a second failure has nothing left to
    // switch to. The 9000 bytes are the size that delta() gives the full package.
    EXPECT_EQ(latest->packageFormat, "mac-dmg");
    EXPECT_EQ(latest->updateMode, "full");
    EXPECT_FALSE(latest->fullFallback);
    EXPECT_EQ(state()["message"], "");
    EXPECT_EQ(state()["totalBytes"], 9000);
  } else {
    // Without a switch the offer must be unchanged in all compared fields, so that a retry works
    // on the same update.
    EXPECT_EQ(*latest, offered);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallFailureTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FailureRow>& info) {
                           std::string name;
                           // Test names may hold just letters, digits and underscores, so
                           // "location, no full package" becomes location__no_full_package. Names
                           // that differ only in punctuation would collide, and duplicates are
                           // refused.
                           for (char c : std::string(info.param.name)) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

TEST_F(InstallTest, SwitchOffersTheFullPackageWithTheUpdatesTexts) {
  UpdateInfo offered = delta();
  // delta() sets this to false, so true shows that the value is carried over from the offered
  // update.
  offered.mandatory = true;
  hydrated = false;
  install(offered);
  // Fields not set below keep their defaults, so anything else carried over from the code-only
  // update fails the comparison.
  UpdateInfo expected;
  expected.latestVersion = offered.latestVersion;
  expected.mandatory = true;
  expected.notes = "修复";
  expected.size = 9000;
  expected.sha256 = "ab";
  expected.filename = "full.dmg";
  // The full package in delta() brings a direct address but no path of its own, so the default
  // path is expected.
  expected.downloadPath = kDefaultInstallerPath;
  expected.directDownloadURL = "https://download.vobbin.app/full.dmg";
  expected.updateMode = "full";
  expected.packageFormat = "mac-dmg";
  EXPECT_EQ(*Access::latest(updater()), expected);
  // Progress starts again from zero, as bytes of the code-only zip say nothing about the full
  // package.
  EXPECT_EQ(state()["progress"], 0.0);
  EXPECT_EQ(state()["downloadedBytes"], 0);
  EXPECT_EQ(state()["totalBytes"], 9000);
  EXPECT_EQ(state()["packageFormat"], "mac-dmg");
  EXPECT_EQ(state()["error"], text::kReasonMerge);
  // The full package's own address is the one offered in the browser now.
  updater().openDownloadInBrowser();
  pump();
  EXPECT_THAT(opened, ElementsAre("https://download.vobbin.app/full.dmg"));
}

TEST_F(InstallTest, ImageInAPlaceThatCannotBeReplacedIsShownForAManualInstall) {
  // The bundle itself stays writable; an unwritable parent alone is enough to rule out the swap.
  locationProbe->writable = [](const std::string& path) { return path != "/opt/Apps"; };
  install(full());
  // The same obstacle ends a code-only update in an error, but an image can still be installed by
  // hand, so this is a state of its own with an empty error text.
  EXPECT_EQ(state()["status"], "manual_fallback");
  EXPECT_EQ(state()["message"], text::kManualFallback);
  EXPECT_EQ(state()["error"], "");
  std::string url = fileUrlFromPath(mount);
  EXPECT_THAT(opened, ElementsAre(url));
  EXPECT_TRUE(left("apply-update-").empty());
  EXPECT_TRUE(processes->spawned.empty());
  // The image must stay attached and its file in place, because the user copies the application
  // from the opened folder.
  EXPECT_FALSE(detached());
  EXPECT_TRUE(regularFileExists(image));
  EXPECT_EQ(terminateRequests, 0);
  // A retry shows the same image again while it is there.
  updater().startInstall("tok");
  // The second entry is the retry's: the same mount is opened again, not a new one.
  EXPECT_THAT(opened, ElementsAre(url, url));
}

TEST_F(InstallTest, RealLocationRuleIsUsedWhenNoProbeIsGiven) {
  // Without the probe the answer comes from the real file system, so the bundle folder has to
  // exist in a place the test can write to.
  locationProbe.reset();
  bundlePath = dir.path() + "/Apps/Vobbin.app";
  fs::create_directories(bundlePath);
  EXPECT_TRUE(Access::canAutoReplace(updater()));
}

}  // namespace
}  // namespace vobbin::updater
