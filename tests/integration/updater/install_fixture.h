// Installing for real: fixture bundles with the built tool stand-ins and a
// trusted test key, packages made from them, a process standing in for the
// running program, and an updater on real threads that installs a package
// left complete in its working folder.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/tools/tool_harness.h"
#include "integration/updater/updater_rig.h"
#include "platform/posix/posix_processes.h"
#include "support/temp_dir.h"

namespace vobbin::updater::testing {

// The real processes, except that "this program" is a stand-in the test
// started, and the apply-update script may get extra environment entries.
class AppProcesses final : public platform::Processes {
 public:
  Result<platform::ProcessOutput> run(const std::string& program, const std::vector<std::string>& args,
                                      size_t outputCap) override {
    return real_.run(program, args, outputCap);
  }
  Result<int> spawnDetached(const std::string& program, const std::vector<std::string>& args) override;
  int processId() const override { return appPid; }
  std::optional<uint64_t> startTime(int pid) const override;

  // The scripts started, in order.
  std::vector<int> scripts() const;

  int appPid = 0;
  std::optional<uint64_t> startTimeShift;    // added to the real start time
  std::vector<std::string> scriptEnvironment;  // "NAME=value" entries

 private:
  platform::PosixProcesses real_;
  mutable std::mutex mutex_;
  std::vector<int> scripts_;
};

// A child that stands in for the running program until it is stopped.
class StandInProgram {
 public:
  StandInProgram();
  ~StandInProgram();
  StandInProgram(const StandInProgram&) = delete;
  StandInProgram& operator=(const StandInProgram&) = delete;
  pid_t pid() const { return pid_; }
  // Ends it with SIGTERM and reaps it.
  void stop();
  // Waits up to `seconds` for it to end on its own; its wait status.
  std::optional<int> waitEnd(double seconds);
  bool alive();

 private:
  pid_t pid_ = -1;
};

// Waits up to `seconds` for the child `pid` to end; its wait status
// (nullopt too when it is not a child to wait for).
std::optional<int> waitChild(pid_t pid, double seconds);
// Polls `done` every 20 ms for up to `seconds`.
bool waitFor(const std::function<bool()>& done, double seconds);

// folder/Vobbin.app at `version`: its executable appends the version to
// `marker`, Contents/Helpers holds the built tools and the trusted-key file
// `trustedKeysPem`'s keys.
std::string makeApp(const std::string& folder, const std::string& version, const std::string& marker,
                    const std::string& trustedKeysPem);
// The app folder packed as a full image (plain tar) or a code-only zip,
// exactly as it is (nothing sealed again).
void packApp(const std::string& app, const std::string& out, bool zip);
// A package holding one file under each of `names`, as crafted by an attacker.
void craftPackage(const std::string& out, bool zip, const std::vector<std::string>& names);

class InstallFlow : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new app signed with the trusted key, in a fresh build folder.
  std::string newApp(const std::string& version = "2.0.0");
  void sign(const std::string& app, const test::KeyPair& keys);
  // Offers the package bytes as a complete download and runs until the
  // script was started or the install ended otherwise.
  void offer(const std::string& bytes, bool zip);
  void offerApp(const std::string& app, bool zip);
  // After the quit request: the script's end and the relaunch's marker line.
  void finishScript(double seconds = 30);
  // Entries beside the running bundle other than itself.
  std::vector<std::string> besideTarget() const;
  // Names in the working folder starting with `prefix`.
  std::vector<std::string> inWorkingFolder(const std::string& prefix) const;
  std::string markerText() const;
  std::string runningVersion() const;

  test::TempDir dir;
  test::KeyPair keys, otherKeys;
  std::string apps;     // the folder of the running bundle
  std::string running;  // apps/Vobbin.app
  std::string marker;
  std::shared_ptr<AppProcesses> processes = std::make_shared<AppProcesses>();
  std::unique_ptr<StandInProgram> program;
  bool quitProgram = true;           // the stand-in ends on the quit request
  std::function<void()> beforeQuit;  // runs first on the quit request
  UpdaterRig rig;
  std::string package;  // the path of the package offered
  int built = 0;
};

}  // namespace vobbin::updater::testing
