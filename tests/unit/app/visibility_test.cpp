// Showing, hiding, the pause while the machine or the display sleeps, the
// session is away or the screen locked, the frame-rate activity and the
// visible time reported while signed in.
#include <gmock/gmock.h>

#include "common/timeutil.h"
#include "unit/app/host_fixture.h"

namespace vobbin::test {
namespace {

using platform::NotificationCenter;
using ::testing::ElementsAre;
namespace n = platform::notification;

// (hidden, suspended, resumed) of a tick message.
struct TickFlags {
  bool hidden;
  bool suspended;
  bool resumed;
  bool operator==(const TickFlags&) const = default;
};

// Used by gtest when a comparison fails. The flags print as 0 or 1, since the stream is not
// switched to boolalpha.
std::ostream& operator<<(std::ostream& out, const TickFlags& t) {
  return out << "{hidden " << t.hidden << ", suspended " << t.suspended << ", resumed " << t.resumed << "}";
}

// Tests change state through visibility() or through notify(), then read what the pet page was
// told with ticks(). The tests that need a fresh host for each row build their own FakePlatform
// and leave this fixture's host unlaunched.
class VisibilityTest : public HostTest {
 protected:
  // Launched, the page ready and its boot messages read.
  void launchReady(std::vector<std::string> args = {}) {
    launch(std::move(args));
    pet().postFromPage(Json{{"type", "ready"}});
    // Checks by position, such as messages[0], and the exact tick lists count from here. Without
    // the clear, whatever the host sends on launch and ready would stand in front.
    clearSent(pet());
  }
  // Keeps the order of sending and skips the other message types, so a test can compare the whole
  // list and notice a missing or an extra tick.
  std::vector<TickFlags> ticks() {
    std::vector<TickFlags> out;
    for (const auto& m : sent(pet(), "VobbinHost")) {
      if (m["type"] != "tick") continue;
      const Json& s = m["snapshot"];
      out.push_back({s["hidden"].get<bool>(), s["suspended"].get<bool>(), s["resumed"].get<bool>()});
    }
    return out;
  }
  // A system notification as the platform delivers it.
  void notify(const char* name) {
    // As a std::string the name is compared by its text; comparing two char pointers would compare
    // addresses.
    std::string s = name;
    // Only the lock and unlock names go to the distributed center, the others to the workspace
    // one. A host that listened on the wrong center would fail the check on the post below.
    NotificationCenter center = s == n::kScreenIsLocked || s == n::kScreenIsUnlocked ? NotificationCenter::Distributed
                                                                                       : NotificationCenter::Workspace;
    // A failed ASSERT returns from notify() only. The calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(platform.events.post(center, name), 1) << name;
  }
  Visibility& visibility() { return delegate->visibility(); }
};

// Suspension is a set of reasons, not a counter: a repeated sleep adds nothing, so one wake ends
// it, and a wake with no sleep before it changes nothing. Each ending removes just its own reason.
TEST_F(VisibilityTest, SuspensionReasonsAddAndRemove) {
  struct Case {
    const char* what;
    std::vector<const char*> notifications;
    std::vector<bool> suspended;  // after each
  };
  // Traced for the display and session row: display sleep leaves one reason, the session leaving
  // makes two, the display wake removes the first and the session still suspends, its return
  // empties the set. That gives true, true, true, false.
  const Case cases[] = {
      {"lock, sleep, wake, unlock", {n::kScreenIsLocked, n::kWillSleep, n::kDidWake, n::kScreenIsUnlocked},
       {true, true, true, false}},
      {"two sleeps, one wake", {n::kWillSleep, n::kWillSleep, n::kDidWake}, {true, true, false}},
      {"a wake without a sleep", {n::kDidWake}, {false}},
      {"display and session", {n::kScreensDidSleep, n::kSessionDidResignActive, n::kScreensDidWake,
                               n::kSessionDidBecomeActive},
       {true, true, true, false}},
      {"display wake cannot end a lock", {n::kScreenIsLocked, n::kScreensDidWake, n::kScreenIsUnlocked},
       {true, true, false}},
  };
  for (const auto& c : cases) {
    // A new platform and host for each row, so a reason left by one row cannot suspend the next.
    // The data folder and the log are shared by all rows.
    platform::fake::FakePlatform p;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    auto d = prepareApplication(p, recordingServices(log));
    p.app.run();
    std::vector<bool> seen;
    for (const char* name : c.notifications) {
      std::string s = name;
      // The same choice as in notify(), which posts to the fixture's platform and so cannot reach
      // this local one.
      auto center = s == n::kScreenIsLocked || s == n::kScreenIsUnlocked ? NotificationCenter::Distributed
                                                                         : NotificationCenter::Workspace;
      p.events.post(center, name);
      // Read after every post, so a state that is wrong halfway but right at the end still fails.
      seen.push_back(d->visibility().suspended());
    }
    EXPECT_EQ(seen, c.suspended) << c.what;
  }
}

// A tick goes out for each change of the reasons, even when its flags repeat: lock, sleep and wake
// all give {0, 1, 0}. Only showing the pet and the end of the last reason set resumed. ElementsAre
// also fixes the count at six.
TEST_F(VisibilityTest, HideShowSuspendAndResumeSendTheirTicks) {
  launchReady();
  visibility().hidePet();
  visibility().showPet();
  notify(n::kScreenIsLocked);
  notify(n::kWillSleep);
  notify(n::kDidWake);  // still locked
  notify(n::kScreenIsUnlocked);
  EXPECT_THAT(ticks(), ElementsAre(TickFlags{true, false, false}, TickFlags{false, false, true},
                                   TickFlags{false, true, false}, TickFlags{false, true, false},
                                   TickFlags{false, true, false}, TickFlags{false, false, true}));
}

TEST_F(VisibilityTest, HidingClosesTheChatCancelsTimersAndOrdersThePanelOut) {
  launchReady();
  delegate->chat().openChat();
  // The queue is not advanced in this test, so the 5000 ms never pass and the timer can leave the
  // count only by being cancelled.
  pet().postFromPage(Json{{"type", "schedule"}, {"channel", "bubble"}, {"token", 1}, {"delayMs", 5000}});
  ASSERT_EQ(delegate->petPage().pendingTimers(), 1u);
  // Both mouse settings start as the opposite of what hiding must leave, so the checks below
  // cannot pass by default.
  panel().setIgnoresMouseEvents(false);
  panel().setAcceptsMouseMovedEvents(true);

  visibility().hidePet();
  EXPECT_TRUE(visibility().hidden());
  EXPECT_FALSE(delegate->chat().window()->isVisible());
  EXPECT_EQ(delegate->chat().window()->parentWindow(), nullptr);
  EXPECT_EQ(delegate->petPage().pendingTimers(), 0u);
  EXPECT_FALSE(panel().visible);
  EXPECT_TRUE(panel().ignoresMouseEvents());
  EXPECT_FALSE(panel().acceptsMouseMovedEvents());
  // A schedule message that arrives while hidden is dropped. If it were accepted, a page that had
  // not yet noticed the hiding could start timers again.
  pet().postFromPage(Json{{"type", "schedule"}, {"channel", "bubble"}, {"token", 2}, {"delayMs", 5000}});
  EXPECT_EQ(delegate->petPage().pendingTimers(), 0u) << "no page timer while hidden";

  visibility().showPet();
  EXPECT_TRUE(panel().visible);
}

TEST_F(VisibilityTest, SuspendingKeepsThePanelOnScreenButClickThrough) {
  launchReady();
  // Starts out taking clicks, so the click-through checked below must come from the suspension.
  // Unlike hiding, it leaves the panel visible.
  panel().setIgnoresMouseEvents(false);
  notify(n::kWillSleep);
  EXPECT_TRUE(panel().visible);
  EXPECT_TRUE(panel().ignoresMouseEvents());
}

// A wake or unlock brings back a panel that went out while suspended,
// unless the pet is hidden or a reason remains.
TEST_F(VisibilityTest, ResumeBringsBackAnOrderedOutPanel) {
  struct Case {
    const char* what;
    bool hide;
    bool secondReason;
    bool visibleAfter;
  };
  // In the first row sleep is the only reason, so the wake empties the set and the panel returns.
  // In the second the set is empty too, but the hidden state wins. In the third the lock remains
  // after the wake.
  const Case cases[] = {
      {"last reason ends", false, false, true},
      {"the user hid the pet", true, false, false},
      {"another reason remains", false, true, false},
  };
  for (const auto& c : cases) {
    platform::fake::FakePlatform p;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    auto d = prepareApplication(p, recordingServices(log));
    p.app.run();
    if (c.hide) d->visibility().hidePet();
    d->visibility().suspend(n::kWillSleep);
    if (c.secondReason) d->visibility().suspend(n::kScreenIsLocked);
    // A re-anchor to the floor while suspended orders the panel out.
    d->petPanel().panel().orderOut();
    // resume() takes the name of the notification that ends the reason, so kDidWake removes what
    // kWillSleep added and leaves kScreenIsLocked alone.
    d->visibility().resume(n::kDidWake);
    EXPECT_EQ(d->petPanel().panel().isVisible(), c.visibleAfter) << c.what;
  }
}

// Presence is counted in timer ticks. If the calls that refresh the state also counted, a user who
// toggles the pet would gather seconds that never passed.
TEST_F(VisibilityTest, OnlyTheOneSecondTimerCountsPresence) {
  log->cloudSession = true;
  launch();
  // Shows, resumes and readies are moments, not seconds.
  const std::pair<const char*, std::function<void()>> moments[] = {
      {"show", [&] { visibility().showPet(); }},
      {"ready", [&] { pet().postFromPage(Json{{"type", "ready"}}); }},
      {"resume", [&] { visibility().resume(n::kDidWake); }},
      {"suspend and resume", [&] {
         visibility().suspend(n::kWillSleep);
         visibility().resume(n::kDidWake);
       }},
  };
  // The clock stands still in this loop, so any count above zero comes from the call itself.
  for (const auto& [what, act] : moments) {
    act();
    EXPECT_EQ(visibility().presenceSecondsToday(), 0) << what;
  }
  // Three ticks of the one-second timer, three seconds.
  platform.mainQueue().advance(3);
  EXPECT_EQ(visibility().presenceSecondsToday(), 3);

  // Hidden or suspended, the seconds do not count.
  visibility().hidePet();
  platform.mainQueue().advance(5);
  visibility().showPet();
  visibility().suspend(n::kScreenIsLocked);
  platform.mainQueue().advance(5);
  visibility().resume(n::kScreenIsUnlocked);
  // Thirteen seconds have passed in all: three visible, five hidden, five locked. Only the first
  // three count.
  EXPECT_EQ(visibility().presenceSecondsToday(), 3);
}

TEST_F(VisibilityTest, SuspendingReportsTheDayAtOnce) {
  log->cloudSession = true;
  launch();
  // The regular report falls due once on the way, at 180, which leaves 70 seconds unreported when
  // the lock comes.
  platform.mainQueue().advance(250);
  ASSERT_EQ(log->presenceReports.size(), 1u);  // 180
  notify(n::kScreenIsLocked);
  ASSERT_EQ(log->presenceReports.size(), 2u);
  // The report carries the total of the day, 250, and not the 70 seconds since the last one.
  EXPECT_EQ(log->presenceReports[1].second, 250);
}

TEST_F(VisibilityTest, MidnightReportsTheOldDayOnceAndStartsAgain) {
  // Two seconds before a local midnight.
  double t = 1'700'000'000;
  // The two loops move t by hours, then by seconds, while the next step stays in the same local
  // day. t ends on the last second of that day, whatever the time zone of the machine.
  std::string first = localDayKey(millisecondsFromSeconds(t));
  while (localDayKey(millisecondsFromSeconds(t + 3600)) == first) t += 3600;
  while (localDayKey(millisecondsFromSeconds(t + 1)) == first) t += 1;
  log->cloudSession = true;
  // Set before launch(), so the host begins on the old day. From t - 2 the timer ticks at t - 1
  // and t, both in the old day, and at t + 1 in the new one.
  platform.mainQueue().setWallClock(t - 2);
  launch();
  platform.mainQueue().advance(3);  // two seconds of the old day, one of the new
  ASSERT_EQ(log->presenceReports.size(), 1u);
  // The report names the day the seconds belong to, not the day on which it is sent.
  EXPECT_EQ(log->presenceReports[0], std::make_pair(first, int64_t{2}));
  EXPECT_EQ(visibility().presenceSecondsToday(), 1);
  EXPECT_NE(visibility().localDayString(), first);
}

TEST_F(VisibilityTest, TheTimerReadsTheDisplayStateEachSecond) {
  launch();
  // Launching may poll as well, so only the difference is checked.
  int before = platform.events.polls;
  platform.mainQueue().advance(3);
  EXPECT_EQ(platform.events.polls - before, 3);
}

TEST_F(VisibilityTest, FrameRateActivityRule) {
  struct Case {
    bool animation;
    bool cursor;
    bool hidden;
    bool suspended;
    int held;
  };
  // An activity is held while there is animation or cursor work and the pet is neither hidden nor
  // suspended. The rows share one host, so going from the third to the fourth also checks that the
  // held activity is released, and from the second to the third that it is not taken twice.
  const Case cases[] = {
      {false, false, false, false, 0}, {true, false, false, false, 1}, {false, true, false, false, 1},
      {true, true, true, false, 0},    {true, true, false, true, 0},   {false, true, true, true, 0},
  };
  launch();
  for (const auto& c : cases) {
    delegate->petPanel().setActivityForTesting(c.animation, c.cursor);
    visibility().setStateForTesting(c.hidden, c.suspended);
    visibility().updatePresentationActivity();
    EXPECT_EQ(platform.process.activeActivities(), c.held)
        << c.animation << c.cursor << c.hidden << c.suspended;
  }
  // Suspending and resuming drop and take it again.
  delegate->petPanel().setActivityForTesting(true, false);
  // Clears the hidden and suspended flags of the last row. No updatePresentationActivity() follows
  // here: suspend() and resume() must apply the rule themselves.
  visibility().setStateForTesting(false, false);
  visibility().suspend(n::kWillSleep);
  EXPECT_EQ(platform.process.activeActivities(), 0);
  visibility().resume(n::kDidWake);
  EXPECT_EQ(platform.process.activeActivities(), 1);
}

TEST_F(VisibilityTest, CommandsOfThePetPage) {
  launchReady();
  visibility().quietToday();
  visibility().unmute();
  visibility().openDemo();
  auto messages = sent(pet(), "VobbinHost");
  EXPECT_EQ(messages[0], (Json{{"type", "quiet"}, {"today", true}}));
  EXPECT_EQ(messages[1], (Json{{"type", "unmute"}}));
  EXPECT_EQ(messages.back(), (Json{{"type", "openDemo"}}));
  // Counted from the end, because openDemo() sends its tick before its own message, even when the
  // pet is already showing.
  EXPECT_EQ(messages[messages.size() - 2]["type"], "tick") << "the demo shows the pet first";
}

TEST_F(VisibilityTest, UpdateCheckFromTheMenuOpensHomeAndAsksWithTheToken) {
  log->token = "tok";
  launch({"--self-test"});
  visibility().checkForUpdatesMenu();
  // No settings page has reported ready, so the chosen tab is read as pending.
  // LockedCommandsOpenTheSettingsHomeTab marks the page ready and reads the message instead.
  EXPECT_EQ(delegate->settings().pendingSettingsTab(), std::optional<std::string>("home"));
  EXPECT_THAT(log->updateChecks, ElementsAre(std::make_pair(std::optional<std::string>("tok"), true)));
}

// A mandatory update outside developer mode locks the commands onto the
// settings home tab; in developer mode they keep working.
TEST_F(VisibilityTest, MandatoryUpdateGate) {
  for (bool devMode : {false, true}) {
    platform::fake::FakePlatform p;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    if (devMode) p.process.env["VOBBIN_DEV_MODE"] = "1";
    // A log for each run, so the callbacks fired below belong to this host and not to the one of
    // the run before.
    auto caseLog = std::make_shared<ServiceLog>();
    auto d = prepareApplication(p, recordingServices(caseLog));
    p.app.run();
    d->settings().checkForUpdate(false);  // makes the updater
    ASSERT_TRUE(caseLog->updateCallbacks);
    caseLog->updateCallbacks->onMandatoryRequired();
    EXPECT_EQ(d->visibility().hidden(), !devMode);
    auto& settingsWindow = dynamic_cast<platform::fake::FakeWindow&>(*d->settings().window());
    settingsWindow.userClose();
    // The quit is checked only after the main queue has drained, so work posted by the closing is
    // done.
    p.queues.fakeMain().runUntilIdle();
    EXPECT_EQ(p.app.terminated, !devMode) << "closing the settings window quits only when locked";
    // The locked host has terminated by now; the commands are tried only in developer mode.
    if (!devMode) continue;
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"show", [&] { d->visibility().showPet(); }},
        {"demo", [&] { d->visibility().openDemo(); }},
        {"chat", [&] { d->chat().openChat(); }},
    };
    for (const auto& [what, run] : commands) {
      run();
      EXPECT_FALSE(d->visibility().hidden()) << what;
    }
    EXPECT_TRUE(d->chat().window()) << "developer mode opens the chat";
  }
}

TEST_F(VisibilityTest, LockedCommandsOpenTheSettingsHomeTab) {
  launch();
  delegate->settings().checkForUpdate(false);
  log->updateCallbacks->onMandatoryRequired();
  auto& settings = delegate->settings();
  // With the page marked ready, tab choices go out as messages that the test can read.
  settings.setReadyForTesting();
  auto& page = dynamic_cast<platform::fake::FakeWebView&>(*settings.bridge()->view());
  const std::pair<const char*, std::function<void()>> commands[] = {
      {"show", [&] { visibility().showPet(); }},
      {"demo", [&] { visibility().openDemo(); }},
      {"chat", [&] { delegate->chat().openChat(); }},
      {"settings", [&] { settings.showSettings(); }},
      {"routine tab", [&] { settings.showSettingsTab("routine"); }},
  };
  for (const auto& [what, run] : commands) {
    clearSent(page);
    run();
    EXPECT_TRUE(visibility().hidden()) << what;
    auto messages = sent(page, "VobbinSettings");
    // An ASSERT, since with fewer than two messages the index size() - 2 would wrap around and
    // read out of bounds.
    ASSERT_GE(messages.size(), 2u) << what;
    // Asking for the routine tab gives home as well: the lock overrides the tab that was
    // requested.
    EXPECT_EQ(messages[messages.size() - 2], (Json{{"type", "selectTab"}, {"tab", "home"}})) << what;
  }
  EXPECT_FALSE(delegate->chat().window()) << "no chat window under the lock";
  EXPECT_FALSE(panel().visible);
}

}  // namespace
}  // namespace vobbin::test
