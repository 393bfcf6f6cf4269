/*
 * Builds real bundles, packages and processes for install tests and drives an updater through one
 * install. SetUp makes keys, a running bundle at 1.0.0 and a child whose pid passes for the
 * program's own; a test then makes a new app, offers it and lets finishScript wait for the
 * replacement script. The processes object records the scripts it starts, which is how
 * finishScript and TearDown find them. Launched bundles log their version in a shared marker file,
 * which proves the relaunch.
 */
#include "integration/updater/install_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "assets/asset_store.h"
#include "package/archive_write.h"
#include "updater/install_rules.h"

extern char** environ;

namespace vobbin::updater::testing {

namespace fs = std::filesystem;

Result<int> AppProcesses::spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  Result<int> started = Error::posix(EINVAL);
  if (scriptEnvironment.empty()) {
    started = real_.spawnDetached(program, args);
  } else {
    // With the entry "A=1" and the program /bin/sh this runs "/usr/bin/env A=1 /bin/sh ...". The
    // assignments must come first, since env takes the first word without "=" as the command; it
    // then execs that command, so the recorded pid is still the script's.
    std::vector<std::string> withEnvironment = scriptEnvironment;
    withEnvironment.push_back(program);
    withEnvironment.insert(withEnvironment.end(), args.begin(), args.end());
    started = real_.spawnDetached("/usr/bin/env", withEnvironment);
  }
  if (started.ok()) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(started.value());
  }
  return started;
}

std::optional<uint64_t> AppProcesses::startTime(int pid) const {
  auto real = real_.startTime(pid);
  if (real && startTimeShift) return *real + *startTimeShift;
  return real;
}

std::vector<int> AppProcesses::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

StandInProgram::StandInProgram() {
  const char* argv[] = {"/bin/sleep", "120", nullptr};
  // The pid is unspecified after a failed spawn, so -1 is put back; the destructor and stop() act
  // only on a positive pid.
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
}

StandInProgram::~StandInProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void StandInProgram::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // The reaped pid may be given to another process, so forgetting it keeps the destructor from
  // killing a stranger.
  pid_ = -1;
}

std::optional<int> StandInProgram::waitEnd(double seconds) {
  auto status = waitChild(pid_, seconds);
  if (status) pid_ = -1;
  return status;
}

bool StandInProgram::alive() {
  int status = 0;
  // An ended but unreaped child still has its pid, so probing with a signal would call it alive;
  // waitpid with WNOHANG gives 0 only while it runs.
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::optional<int> waitChild(pid_t pid, double seconds) {
  std::optional<int> result;
  waitFor(
      [&] {
        int status = 0;
        pid_t ended = ::waitpid(pid, &status, WNOHANG);
        // The pid means it ended and the status is kept; 0 means it still runs and polling goes
        // on; -1 stops at once with an empty result instead of using up the time.
        if (ended == pid) result = status;
        return ended != 0;  // ended, or not (or no longer) our child
      },
      seconds);
  return result;
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the clock, so one that already holds succeeds even with zero
  // seconds.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string makeApp(const std::string& folder, const std::string& version, const std::string& marker,
                    const std::string& trustedKeysPem) {
  test::BundleSpec spec;
  spec.version = version;
  // Appending leaves one line per launch, so a marker equal to "2.0.0\n" also shows that the new
  // version ran just once.
  spec.executableBody = "#!/bin/sh\necho " + version + " >> " + shellQuote(marker) + "\n";
  fs::create_directories(folder);
  std::string app = test::makeBundle(folder, spec);
  for (const char* tool : {"ditto", "hdiutil", "codesign", "plutil", "open"}) {
    fs::create_directories(app + "/Contents/Helpers");
    // copy_file throws if the target exists, so each app needs a folder of its own, which newApp
    // gets by numbering. The helpers must be in place before signing, because a file added
    // afterwards breaks the seal.
    fs::copy_file(test::helperPath(tool), app + "/Contents/Helpers/" + tool);
  }
  test::writeFile(app + "/Contents/Resources/trusted-keys.pem", test::readFile(trustedKeysPem));
  return app;
}

void packApp(const std::string& app, const std::string& out, bool zip) {
  auto written = tools::writeArchive(fs::path(app).parent_path().string(), fs::path(app).filename().string(), out,
                                     zip ? tools::PackFormat::Zip : tools::PackFormat::Tar);
  ASSERT_TRUE(written.ok()) << written.error().description;
}

void craftPackage(const std::string& out, bool zip, const std::vector<std::string>& names) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  const std::string data = "escaped\n";
  for (const auto& name : names) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<int64_t>(data.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << name;
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void InstallFlow::SetUp() {
  keys = test::makeKeys(dir.path(), "trusted");
  otherKeys = test::makeKeys(dir.path(), "other");
  apps = dir.file("Apps");
  marker = dir.file("marker");
  running = makeApp(apps, "1.0.0", marker, keys.publicPath);

  program = std::make_unique<StandInProgram>();
  ASSERT_GT(program->pid(), 0);
  processes->appPid = program->pid();

  auto store = std::make_shared<AssetStore>(dir.file("data"), std::string(VOBBIN_TEST_BUNDLE_RESOURCES));
  rig.devMode = false;
  rig.info = {{"CFBundleShortVersionString", "1.0.0"}};
  rig.bundlePath = running;
  rig.processes = processes;
  rig.framePacks = FramePackOps{
      .hasAllBundledFrames = [store] { return store->hasAllBundledFrames(); },
      .seedFromBundleIfNeeded = [store] { return store->seedFromBundleIfNeeded(); },
      .hasAllExternalFrames = [store] { return store->hasAllExternalFrames(); },
      .hydrateBundleFrames = [store](const std::string& resources) { return store->hydrateBundleFrames(resources); },
  };
  rig.onRequestTerminate = [this] {
    if (beforeQuit) beforeQuit();
    if (quitProgram) program->stop();
  };
  ASSERT_TRUE(prepareWorkingFolder(rig.folder).ok());
}

void InstallFlow::TearDown() {
  // A script still running would work in folders that are deleted after TearDown. One that
  // finishScript has reaped is no longer a child and costs no wait.
  for (int pid : processes->scripts()) waitChild(pid, 30);
}

std::string InstallFlow::newApp(const std::string& version) {
  std::string app = makeApp(dir.file("new-" + std::to_string(++built)), version, marker, keys.publicPath);
  sign(app, keys);
  return app;
}

void InstallFlow::sign(const std::string& app, const test::KeyPair& with) {
  auto run = test::runTool("vobbin-package", {"sign", "--key", with.privatePath, app});
  ASSERT_EQ(run.status, 0) << run.err;
}

void InstallFlow::offer(const std::string& bytes, bool zip) {
  UpdateInfo info;
  // The announced version is fixed, so an app holding 0.9.0 or 1.0.0 is still offered as an update
  // and has to be refused for what is inside it.
  info.latestVersion = "2.0.0";
  info.mandatory = false;
  info.size = static_cast<int64_t>(bytes.size());
  info.sha256 = sha256Of(bytes);
  info.filename = zip ? "pkg.zip" : "pkg.dmg";
  info.updateMode = zip ? "delta" : "full";
  info.packageFormat = zip ? "mac-app-zip" : "mac-dmg";
  package = rig.paths(info.filename).final;
  rig.leavePart(info, bytes);
  rig.updater().applyAvailableUpdate(info);
  rig.updater().startInstall("tok");
  bool ended = rig.runUntil(
      [&] { return rig.terminateRequests > 0 || rig.status() == "error" || rig.status() == "manual_fallback"; }, 90);
  ASSERT_TRUE(ended) << rig.status();
}

void InstallFlow::offerApp(const std::string& app, bool zip) {
  std::string out = dir.file("package-" + std::to_string(++built));
  // code-zip builds its package with the trusted key, while packApp archives the app as it is;
  // tests of spoilt apps therefore call packApp themselves for both formats.
  if (zip) {
    auto run = test::runTool("vobbin-package", {"code-zip", "--key", keys.privatePath, app, out});
    ASSERT_EQ(run.status, 0) << run.err;
  } else {
    packApp(app, out, false);
  }
  offer(test::readFile(out), zip);
}

void InstallFlow::finishScript(double seconds) {
  ASSERT_EQ(rig.terminateRequests, 1) << rig.status() << " " << rig.state().dump();
  auto scripts = processes->scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // Only the end is asserted, not the exit status; the marker and the installed version show
  // whether the replacement worked.
  ASSERT_TRUE(waitChild(scripts[0], seconds)) << "the script did not end";
  // The relaunched program writes its version.
  waitFor([&] { return !markerText().empty(); }, 10);
}

std::vector<std::string> InstallFlow::besideTarget() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(apps)) {
    // Paths are compared as text, so a test that moves the bundle must change `apps` and `running`
    // together.
    if (e.path().string() != running) out.push_back(e.path().filename().string());
  }
  return out;
}

std::vector<std::string> InstallFlow::inWorkingFolder(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(rig.folder)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

std::string InstallFlow::markerText() const { return test::exists(marker) ? test::readFile(marker) : ""; }

std::string InstallFlow::runningVersion() const {
  auto plist = test::readFile(running + "/Contents/Info.plist");
  size_t key = plist.find("CFBundleShortVersionString");
  if (key == std::string::npos) return {};
  // The 8 skips the opening string tag itself, so `start` is the first character of the value; for
  // 2.0.0 the five characters before the closing tag are returned.
  size_t start = plist.find("<string>", key) + 8;
  return plist.substr(start, plist.find("</string>", start) - start);
}

}  // namespace vobbin::updater::testing
