// A downloaded package installed with the real stand-ins, OpenSSL, libarchive
// and /bin/sh: an image and a code-only zip replace the running bundle and
// relaunch it; tampered and escaping packages are refused before any script
// is written, leaving the running copy as it was.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "assets/asset_store.h"
#include "bundle_kit/plist_file.h"
#include "integration/updater/install_fixture.h"
#include "updater/install_rules.h"

namespace vobbin::updater::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

class InstallFlowTest : public InstallFlow, public ::testing::WithParamInterface<bool> {};

TEST_P(InstallFlowTest, PackageReplacesTheBundleAndTheNewVersionRuns) {
  bool zip = GetParam();
  offerApp(newApp(), zip);
  EXPECT_EQ(rig.status(), "installing");
  finishScript();
  EXPECT_EQ(markerText(), "2.0.0\n");
  EXPECT_EQ(runningVersion(), "2.0.0");
  EXPECT_EQ(test::runTool("codesign", {"--verify", "--deep", "--strict", running}).status, 0);
  if (zip) {
    EXPECT_TRUE(AssetStore::hasValidFrameDir(running + "/Contents/Resources/idle-frames", "idle-frames"));
  }
  EXPECT_THAT(besideTarget(), IsEmpty());  // no staging or backup left
  // The cleanup removed the package, the unpacked or mounted copy and the script.
  EXPECT_THAT(inWorkingFolder(""), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Formats, InstallFlowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CodeZip" : "Image"; });

TEST_F(InstallFlow, PathsWithQuotesDollarsBackticksAndLineBreaks) {
  // The running bundle moves to a folder whose name the shell would misread unquoted.
  std::string odd = dir.file("Bob's \"$HOME\" `id`\nApps");
  fs::rename(apps, odd);
  apps = odd;
  running = odd + "/Vobbin.app";
  rig.bundlePath = running;
  offerApp(newApp(), false);
  finishScript();
  EXPECT_EQ(markerText(), "2.0.0\n");
  EXPECT_EQ(runningVersion(), "2.0.0");
  EXPECT_THAT(besideTarget(), IsEmpty());
}

TEST_F(InstallFlow, DeveloperInstallCarriesTheRunningIdentityAndSealsAdHoc) {
  rig.devMode = true;
  rig.info["CFBundleIdentifier"] = "app.vobbin.dev's";
  rig.info["CFBundleName"] = "Vobbin $USER `id`";
  rig.info["VobbinDataDirectoryName"] = "vobbin\ndev";
  // CFBundleDisplayName and VobbinDevManifestURL are missing: not written.
  offerApp(newApp(), false);
  finishScript();
  EXPECT_EQ(markerText(), "2.0.0\n");
  auto plist = tools::parsePlist(test::readFile(running + "/Contents/Info.plist"));
  ASSERT_TRUE(plist.ok());
  auto dict = static_cast<plist_t>(plist.value().get());
  uint8_t devMode = 0;
  plist_get_bool_val(plist_dict_get_item(dict, "VobbinDevMode"), &devMode);
  EXPECT_TRUE(devMode);
  EXPECT_EQ(tools::dictString(dict, "CFBundleIdentifier"), "app.vobbin.dev's");
  EXPECT_EQ(tools::dictString(dict, "CFBundleName"), "Vobbin $USER `id`");
  EXPECT_EQ(tools::dictString(dict, "VobbinDataDirectoryName"), "vobbin\ndev");
  EXPECT_EQ(plist_dict_get_item(dict, "CFBundleDisplayName"), nullptr);
  EXPECT_EQ(plist_dict_get_item(dict, "VobbinDevManifestURL"), nullptr);
  EXPECT_EQ(test::runTool("codesign", {"--verify", "--deep", "--strict", running}).status, 0);
  // Sealed ad hoc: no longer signed by the trusted key.
  EXPECT_NE(test::runTool("codesign", {"--verify", "--trusted-keys", keys.publicPath, running}).status, 0);
}

// How a delivered application was spoilt; each must be refused.
struct TamperRow {
  const char* name;
  std::string version;
  std::function<void(InstallFlow&, const std::string& app)> spoil;
  bool escapes;  // refused when unpacked already, not at the signature check
};

class Spoiler : public InstallFlow {
 public:
  using InstallFlow::otherKeys;
  using InstallFlow::sign;
};

void flipByte(const std::string& path) {
  std::string bytes = test::readFile(path);
  bytes[bytes.size() / 2] ^= 1;
  test::writeFile(path, bytes, test::modeOf(path));
}

const TamperRow kTamper[] = {
    {"executable byte changed", "2.0.0",
     [](InstallFlow&, const std::string& app) { flipByte(app + "/Contents/MacOS/Vobbin"); }, false},
    {"page script changed", "2.0.0",
     [](InstallFlow&, const std::string& app) { flipByte(app + "/Contents/Resources/pet.js"); }, false},
    {"file added", "2.0.0",
     [](InstallFlow&, const std::string& app) { test::writeFile(app + "/Contents/Resources/extra.js", "run();"); },
     false},
    {"file removed", "2.0.0",
     [](InstallFlow&, const std::string& app) { fs::remove(app + "/Contents/Resources/pet.js"); }, false},
    {"sealed again ad hoc", "2.0.0",
     [](InstallFlow&, const std::string& app) {
       EXPECT_EQ(test::runTool("codesign", {"--force", "--sign", "-", app}).status, 0);
     },
     false},
    {"signed with another key", "2.0.0",
     [](InstallFlow& t, const std::string& app) {
       auto& s = static_cast<Spoiler&>(t);
       s.sign(app, s.otherKeys);
     },
     false},
    {"unsigned", "2.0.0", [](InstallFlow&, const std::string& app) { fs::remove(app + "/Contents/CodeSeal"); },
     false},
    {"link leaving the bundle", "2.0.0",
     [](InstallFlow&, const std::string& app) {
       fs::create_symlink("/etc/passwd", app + "/Contents/Resources/passwd");
     },
     true},
    {"older version", "0.9.0", [](InstallFlow&, const std::string&) {}, false},
    {"same version", "1.0.0", [](InstallFlow&, const std::string&) {}, false},
};

class TamperTest : public Spoiler, public ::testing::WithParamInterface<std::tuple<TamperRow, bool>> {};

TEST_P(TamperTest, RefusedWithoutAScriptAndTheRunningCopyUnchanged) {
  const auto& [row, zip] = GetParam();
  auto before = test::snapshot(running);
  std::string app = newApp(row.version);
  row.spoil(*this, app);
  std::string out = dir.file("spoilt");
  packApp(app, out, zip);  // packed as it is, not signed again
  offer(test::readFile(out), zip);

  EXPECT_EQ(rig.status(), "error");
  InstallErrorCode code = zip ? (row.escapes ? kZipExtractFailed : kZipSignatureRefused)
                              : (row.escapes ? kImageAttachFailed : kImageSignatureRefused);
  EXPECT_EQ(rig.state()["error"], installError(code).description);
  EXPECT_THAT(inWorkingFolder("apply-update-"), IsEmpty());
  EXPECT_THAT(inWorkingFolder("code-extract-"), IsEmpty());
  EXPECT_THAT(inWorkingFolder("vobbin-mount-"), IsEmpty());
  EXPECT_EQ(rig.terminateRequests, 0);
  EXPECT_TRUE(processes->scripts().empty());
  EXPECT_EQ(test::snapshot(running), before);
  EXPECT_THAT(besideTarget(), IsEmpty());
  EXPECT_TRUE(program->alive());
}

INSTANTIATE_TEST_SUITE_P(Rows, TamperTest, ::testing::Combine(::testing::ValuesIn(kTamper), ::testing::Bool()),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(std::get<0>(info.param).name)) name += std::isalnum(c) ? c : '_';
                           return name + (std::get<1>(info.param) ? "_zip" : "_image");
                         });

TEST_P(InstallFlowTest, EscapingArchiveWritesNothingOutside) {
  bool zip = GetParam();
  std::string outside = dir.file("outside");
  fs::create_directories(outside);
  std::string out = dir.file("crafted");
  // From the unpacking folder in the working folder, these climb out of it.
  craftPackage(out, zip,
               {"Vobbin.app/Contents/Info.plist", "../escape", "Vobbin.app/../../escape", outside + "/absolute"});
  auto before = test::snapshot(running);
  offer(test::readFile(out), zip);
  EXPECT_EQ(rig.status(), "error");
  EXPECT_EQ(rig.state()["error"], installError(zip ? kZipExtractFailed : kImageAttachFailed).description);
  EXPECT_THAT(test::snapshot(outside), IsEmpty());
  for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_NE(it->path().filename(), "escape") << it->path();
  }
  std::string rigRoot = fs::path(rig.folder).parent_path().parent_path().parent_path().string();
  for (auto it = fs::recursive_directory_iterator(rigRoot); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_NE(it->path().filename(), "escape") << it->path();
  }
  EXPECT_EQ(test::snapshot(running), before);
  EXPECT_THAT(inWorkingFolder("apply-update-"), IsEmpty());
}

// The location rule with the real tests: a bundle in a folder the image
// tool unpacked into, and writability as a user without rights (the tests
// run as root, for whom every folder is writable).
TEST_F(InstallFlow, LocationRuleWithTheRealTests) {
  EXPECT_TRUE(canAutoReplace(running, LocationProbe::standard()));

  std::string image = dir.file("image.dmg");
  packApp(newApp(), image, false);
  auto attach = test::runTool("hdiutil", {"attach", image, "-nobrowse", "-readonly", "-plist"});
  ASSERT_EQ(attach.status, 0) << attach.err;
  auto mount = mountPointFromAttachOutput(attach.out);
  ASSERT_TRUE(mount);
  EXPECT_FALSE(canAutoReplace(*mount + "/Vobbin.app", LocationProbe::standard()));

  if (::geteuid() != 0) GTEST_SKIP() << "the unprivileged half needs root to change user";
  // Owned by nobody: writable for nobody; the running bundle's folder is root's.
  std::string own = dir.file("nobody/Vobbin.app");
  fs::create_directories(own);
  ASSERT_EQ(::chown(dir.file("nobody").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  ::chmod(dir.path().c_str(), 0755);
  auto asNobody = [](const std::string& bundle) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(canAutoReplace(bundle, LocationProbe::standard()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(asNobody(own), 0);
  EXPECT_EQ(asNobody(running), 1);
}

}  // namespace
}  // namespace vobbin::updater::testing
