// The apply-update script as the updater writes it, run by /bin/sh on fixture
// bundles: each failing step leaves the old bundle at the target and
// relaunches it; the wait spares a process that only reuses the id and
// kills a program that does not quit.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>

#include "integration/updater/install_fixture.h"

namespace vobbin::updater::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

class ApplyScriptTest : public InstallFlow {
 public:
  using InstallFlow::beforeQuit;
  using InstallFlow::processes;
  using InstallFlow::rig;

  // The mounted copy of the offered image, which the script copies from.
  std::string mountedApp() const { return rig.folder + "/" + inWorkingFolder("vobbin-mount-").at(0) + "/Vobbin.app"; }

  // An `mv` first on the script's PATH that fails for one of the two swap moves.
  void failMove(const std::string& which) {
    std::string bin = dir.file("bin");
    test::writeFile(bin + "/mv",
                    "#!/bin/sh\n"
                    "case \"$MV_FAIL\" in\n"
                    "  first) case \"$2\" in *.backup) exit 1;; esac;;\n"
                    "  second) case \"$1\" in *.updating) exit 1;; esac;;\n"
                    "esac\n"
                    "exec /bin/mv \"$@\"\n",
                    0755);
    processes->scriptEnvironment = {"PATH=" + bin + ":" + std::getenv("PATH"), "MV_FAIL=" + which};
  }
};

struct StepRow {
  const char* name;
  std::function<void(ApplyScriptTest&)> arrange;
  bool swapped;
};

const StepRow kSteps[] = {
    {"every step passes", [](ApplyScriptTest&) {}, true},
    {"copy fails",
     [](ApplyScriptTest& t) {
       t.beforeQuit = [&t] { fs::remove_all(t.mountedApp()); };
     },
     false},
    {"check of the copy fails",
     [](ApplyScriptTest& t) {
       t.beforeQuit = [&t] { test::writeFile(t.mountedApp() + "/Contents/Resources/pet.js", "changed();"); };
     },
     false},
    {"moving the old bundle aside fails", [](ApplyScriptTest& t) { t.failMove("first"); }, false},
    {"moving the new bundle in fails", [](ApplyScriptTest& t) { t.failMove("second"); }, false},
};

class ScriptStepTest : public ApplyScriptTest, public ::testing::WithParamInterface<StepRow> {};

TEST_P(ScriptStepTest, TargetHoldsAWorkingBundleWhichIsRelaunched) {
  const StepRow& row = GetParam();
  row.arrange(*this);
  auto before = test::snapshot(running);
  offerApp(newApp(), false);
  finishScript();
  EXPECT_EQ(markerText(), row.swapped ? "2.0.0\n" : "1.0.0\n");
  EXPECT_EQ(runningVersion(), row.swapped ? "2.0.0" : "1.0.0");
  if (!row.swapped) {
    EXPECT_EQ(test::snapshot(running), before);
  }
  EXPECT_THAT(besideTarget(), IsEmpty());            // no staging or backup left
  EXPECT_THAT(inWorkingFolder(""), IsEmpty());       // cleanup and the script's own removal ran in every case
}

INSTANTIATE_TEST_SUITE_P(Steps, ScriptStepTest, ::testing::ValuesIn(kSteps), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.name)) name += std::isalnum(c) ? c : '_';
  return name;
});

TEST_F(ApplyScriptTest, ProcessThatOnlyReusesTheIdIsNeitherAwaitedNorKilled) {
  // The stand-in has another start time than the one recorded: our program
  // ended long ago and this process got its id.
  processes->startTimeShift = 1;
  quitProgram = false;
  rig.settings.exitChecks = 4;
  offerApp(newApp(), false);
  finishScript(10);
  EXPECT_EQ(markerText(), "2.0.0\n");
  EXPECT_TRUE(program->alive());
}

TEST_F(ApplyScriptTest, ProgramThatDoesNotQuitIsKilledAfterTheWait) {
  quitProgram = false;
  rig.settings.exitChecks = 6;
  rig.settings.exitCheckInterval = 0.25;  // 1.5 s instead of the real 20 s
  offerApp(newApp(), false);
  auto asked = std::chrono::steady_clock::now();
  auto status = program->waitEnd(20);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(status) << "the program was not killed";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_GT(waited, 1.0);
  finishScript();
  EXPECT_EQ(markerText(), "2.0.0\n");
  EXPECT_THAT(besideTarget(), IsEmpty());
}

}  // namespace
}  // namespace vobbin::updater::testing
