// The host at rest and at its end: the 1/60 s timers sleep while nothing can
// change, quitting waits for the last presence report, and an end the system
// asks for runs only the shutdown steps.
#include <gmock/gmock.h>

#include "unit/app/host_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
// One period of the pass-through timer in seconds; the tests count its steps in this unit.
constexpr double kStep = 1.0 / 60;

// A launched host whose pointer starts far from the pet.
struct RestingHost {
  // Declared before the delegate, so it is destroyed after it: members go in reverse order, and
  // the delegate was made with a reference to this platform.
  platform::fake::FakePlatform platform;
  std::shared_ptr<PetDelegate> delegate;

  RestingHost(const std::string& dataDir, std::shared_ptr<ServiceLog> log) {
    platform.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir;
    // Set before the launch, so the host never sees the pointer near the pet.
    platform.pointerState.at = Point{10, 800};
    delegate = prepareApplication(platform, recordingServices(std::move(log)));
    platform.app.run();
  }
  platform::fake::FakePointer& pointer() { return platform.pointerState; }
  platform::fake::FakeMainQueue& queue() { return platform.mainQueue(); }
  Point onThePet() const {
    // Read afresh at each call, since the panel can move. 170 is half of the panel's width of 340.
    Rect frame = delegate->petPanel().panel().frame();
    return Point{frame.minX() + 170, frame.minY() + 100};
  }
  // Pass-through steps over `seconds`, from the panel's tick counter (which
  // counts modulo 8): for fewer than 8 steps.
  int stepsDuring(double seconds) {
    // Adding 8 before the modulo handles the wrap: from 6 to 5 gives (5 - 6 + 8) % 8 = 7 steps.
    // Eight steps would read as 0, hence the limit.
    int before = delegate->petPanel().mouseTickCounter();
    queue().advance(seconds);
    return (delegate->petPanel().mouseTickCounter() - before + 8) % 8;
  }
};

TEST_F(HostTest, AtRestOnlyTheSlowTimersWakeTheLoop) {
  // The host under test is this one; the fixture only lends its data directory and log, and its
  // own platform stays unused.
  RestingHost host(dataDir.path(), log);
  auto& view = dynamic_cast<platform::fake::FakeWebView&>(*host.delegate->petPage().view());
  view.postFromPage(Json{{"type", "ready"}});
  // Gives the fast timers a second to find nothing to do and stop. A launch starts five timers, so
  // three must be gone by now.
  host.queue().advance(1);
  // The 1 s tick and the update check.
  EXPECT_EQ(host.queue().liveTimers(), 2u);
  EXPECT_TRUE(host.pointer().watchingMotion());
  EXPECT_TRUE(host.platform.windows.watchingChanges());
  // Seven is the longest run the modulo 8 counter can tell from no steps at all.
  EXPECT_EQ(host.stepsDuring(7 * kStep), 0);
  EXPECT_THAT(sentTypes(view, "VobbinHost"), ::testing::Contains("tick")) << "the page still gets its tick";

  host.platform.windows.userChanged({});
  EXPECT_EQ(host.queue().liveTimers(), 3u) << "a window that moved wakes the snapshot";
  // Change events are not needed while the snapshot timer runs; the host goes back to waiting for
  // them when it sleeps.
  EXPECT_FALSE(host.platform.windows.watchingChanges());
  // Just over the snapshot timer's 0.25 s interval, so it fires exactly once.
  host.queue().advance(0.26);
  EXPECT_EQ(host.queue().liveTimers(), 2u) << "one snapshot, then asleep again";
}

TEST_F(HostTest, PointerChecksSleepWhileThePointerIsAway) {
  // One way to disturb a sleeping host, with the steps expected right after it and whether the
  // host is asleep again a second later.
  struct Row {
    const char* name;
    std::function<void(RestingHost&)> act;
    int stepsIn7;  // pass-through steps in the next 7/60 s
    bool asleepAfterASecond;
  };
  const Row rows[] = {
      {"pointer away", [](RestingHost&) {}, 0, true},
      {"motion far away wakes one round of eight steps",
       [](RestingHost& h) { h.pointer().userMove(Point{10, 700}); }, 7, true},
      {"a press and release far away (one the panel missed)",
       [](RestingHost& h) {
         h.pointer().userButtons(1);
         h.pointer().userButtons(0);
       },
       7, true},
      {"the pointer on the pet keeps the checks going", [](RestingHost& h) { h.pointer().userMove(h.onThePet()); }, 7,
       false},
      {"a button held on the pet keeps them going",
       [](RestingHost& h) {
         h.pointer().userMove(h.onThePet());
         h.pointer().userButtons(1);
       },
       7, false},
      {"cursor tracking keeps them going without any motion",
       [](RestingHost& h) {
         h.queue().post([&h] { h.delegate->petPanel().setActivityForTesting(false, true); });
       },
       7, false},
  };
  for (const auto& row : rows) {
    // A fresh host per row, so a held button or an earlier motion cannot leak into the next one.
    RestingHost host(dataDir.path(), log);
    host.queue().advance(1);
    // The row means something only if the checks were asleep before act, so a failure here ends
    // the test.
    ASSERT_TRUE(host.pointer().watchingMotion()) << row.name;
    ASSERT_EQ(host.stepsDuring(7 * kStep), 0) << row.name;
    row.act(host);
    // The extra half step keeps rounding from losing the seventh tick, and 7.5 steps stay below
    // the eighth, where the counter would wrap.
    EXPECT_EQ(host.stepsDuring(7 * kStep + kStep / 2), row.stepsIn7) << row.name;
    host.queue().advance(1);
    EXPECT_EQ(host.pointer().watchingMotion(), row.asleepAfterASecond) << row.name;
    // Measured again after the second has passed. A sleeping host counts 0, one kept awake counts
    // all 7.
    EXPECT_EQ(host.stepsDuring(7 * kStep), row.asleepAfterASecond ? 0 : 7) << row.name;
  }
}

TEST_F(HostTest, WithoutMotionEventsThePointerChecksNeverSleep) {
  // Must be set before the launch. Without motion events nothing could wake a sleeping check, so
  // the timer has to keep running.
  platform.pointerState.reportsMotion = false;
  launch();
  platform.mainQueue().advance(10);
  EXPECT_EQ(platform.mainQueue().liveTimers(), 3u) << "the pass-through timer keeps polling";
  int before = delegate->petPanel().mouseTickCounter();
  // Three and a half steps, so exactly three ticks fall inside whatever the rounding.
  platform.mainQueue().advance(3 * kStep + kStep / 2);
  EXPECT_EQ((delegate->petPanel().mouseTickCounter() - before + 8) % 8, 3);
}

// ---- the end of the process ----

TEST_F(HostTest, QuitWaitsForTheLastPresenceReport) {
  // A report is sent only with a cloud session; without one quit ends at once.
  log->cloudSession = true;
  launch();
  platform.mainQueue().advance(30);
  delegate->quit();
  ASSERT_EQ(log->presenceReports.size(), 1u);
  EXPECT_EQ(log->presenceReports[0].second, 30);
  EXPECT_FALSE(platform.app.terminated) << "the report is still on its way";
  EXPECT_FALSE(panel().visible) << "the pet leaves at once";
  delegate->quit();
  EXPECT_EQ(log->presenceReports.size(), 1u) << "a second quit sends nothing more";

  // Well under the two second limit, so the end below comes from the answer and not from the
  // timeout.
  platform.mainQueue().advance(0.5);
  answerPresence(*log);
  EXPECT_TRUE(platform.app.terminated);
  EXPECT_EQ(platform.mainQueue().liveTimers(), 0u) << "the shutdown steps ran";
}

TEST_F(HostTest, ASlowServiceHoldsQuitForTwoSecondsAtMost) {
  log->cloudSession = true;
  launch();
  platform.mainQueue().advance(30);
  delegate->quit();
  // 1.99 s and then 0.02 s more put one check on each side of the two second limit.
  platform.mainQueue().advance(1.99);
  EXPECT_FALSE(platform.app.terminated);
  platform.mainQueue().advance(0.02);
  EXPECT_TRUE(platform.app.terminated);
  // The answer that comes after all changes nothing.
  platform.app.terminated = false;
  // The flag was cleared above, so a late completion that terminated the application again would
  // show here.
  answerPresence(*log);
  EXPECT_FALSE(platform.app.terminated);
}

TEST_F(HostTest, QuitWithNothingToReportEndsAtOnce) {
  launch();  // no cloud session
  platform.mainQueue().advance(30);
  delegate->quit();
  EXPECT_TRUE(platform.app.terminated);
  EXPECT_TRUE(log->presenceReports.empty());
}

// Runs three ways to end the process against the same prepared host and compares what each leaves
// behind.
TEST_F(HostTest, OnlyQuittingReportsTheVisibleTime) {
  struct Row {
    const char* name;
    std::function<void(PetDelegate&, platform::fake::FakeApplication&)> end;
    size_t reports;
    // False for a lost display: the timers and page handlers are left as they are, though the
    // activity still ends.
    bool shutdownSteps;  // timers stopped, page handlers removed
  };
  const Row rows[] = {
      {"quit", [](PetDelegate& d, platform::fake::FakeApplication&) { d.quit(); }, 1, true},
      // A signal or the session's end: the backend terminates the application.
      {"the system asks", [](PetDelegate&, platform::fake::FakeApplication& app) { app.terminate(); }, 0, true},
      {"the display is lost", [](PetDelegate&, platform::fake::FakeApplication& app) { app.loseDisplay(); }, 0, false},
  };
  for (const auto& row : rows) {
    platform::fake::FakePlatform p;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    // A log per row, since the report counts are compared exactly and would otherwise add up
    // across rows.
    auto rowLog = std::make_shared<ServiceLog>();
    rowLog->cloudSession = true;
    auto d = prepareApplication(p, recordingServices(rowLog));
    p.app.run();
    auto view = std::dynamic_pointer_cast<platform::fake::FakeWebView>(d->petPage().view());
    view->postFromPage(Json{{"type", "ready"}});
    // Puts the host into a state that holds a process activity, so the check after the end has
    // something to see released.
    d->petPanel().setActivityForTesting(true, false);
    d->visibility().updatePresentationActivity();
    p.mainQueue().advance(100);
    ASSERT_EQ(p.process.activeActivities(), 1);

    row.end(*d, p.app);
    // Quit waits for its report, so it terminates only once this runs. The other two rows sent
    // none, and the call does nothing.
    answerPresence(*rowLog);
    EXPECT_EQ(rowLog->presenceReports.size(), row.reports) << row.name;
    EXPECT_EQ(p.process.activeActivities(), 0) << row.name << ": the activity ends";
    // Compares two booleans, so it also fails when the timers are gone although the row expects no
    // shutdown steps.
    EXPECT_EQ(p.mainQueue().liveTimers() == 0, row.shutdownSteps) << row.name;
    EXPECT_EQ(view->removedHandlers().size(), row.shutdownSteps ? 1u : 0u) << row.name;
    // The steps run once, whatever comes after.
    p.app.terminated = false;
    // A second end must not remove the handlers twice, and after a lost display it must not start
    // the steps at all.
    p.app.terminate();
    EXPECT_EQ(view->removedHandlers().size(), row.shutdownSteps ? 1u : 0u) << row.name;
    EXPECT_EQ(rowLog->presenceReports.size(), row.reports) << row.name;
  }
}

}  // namespace
}  // namespace vobbin::test
