/*
 * Checks what a launch of the pet host sets up and what its end takes down: windows, timers,
 * delayed work, observers and settings. Tests put arguments, environment, bundle values or saved
 * defaults into a fake platform first, since the host reads them while it is made or launched.
 * Then they advance the fake clock and look at the platform's records and the ServiceLog. Table
 * tests build a new platform per row, because decisions such as developer mode are made once and
 * kept.
 */
#include <gmock/gmock.h>

#include "unit/app/host_fixture.h"

namespace vobbin::test {
namespace {

using platform::ActivationPolicy;
using platform::NotificationCenter;
using ::testing::ElementsAre;

TEST_F(HostTest, LaunchBuildsThePanelAndLoadsThePetPage) {
  launch();
  ASSERT_FALSE(platform.madeWindows.empty());
  // The pet panel has to be the first window made; the next check ties it to the delegate's own
  // panel.
  auto& panel = *platform.madeWindows.front();
  EXPECT_EQ(&delegate->petPanel().panel(), &panel);
  EXPECT_EQ(panel.options().style, platform::WindowStyle::Panel);
  EXPECT_EQ(panel.options().title, "Vobbin·视频动作版");
  EXPECT_TRUE(panel.options().floating);
  EXPECT_TRUE(panel.options().allWorkspaces);
  EXPECT_TRUE(panel.options().skipTaskbar);
  EXPECT_EQ(panel.frame().size, (Size{340, 365}));
  EXPECT_TRUE(panel.ignoresMouseEvents());  // click-through until the pointer code turns it off
  EXPECT_FALSE(panel.acceptsMouseMovedEvents());
  EXPECT_TRUE(panel.visible);
  EXPECT_EQ(panel.contentView, delegate->petPage().view());
  EXPECT_TRUE(panel.hasPointerHandler());

  auto& view = pet();
  EXPECT_FALSE(view.configuration().drawsBackground);
  EXPECT_EQ(view.configuration().messageHandlerName, "native");
  EXPECT_EQ(view.configuration().customScheme, "vobbin-asset");
  ASSERT_EQ(view.loads.size(), 1u);
  // A load is recorded as a pair, the page's file URL and the resources folder passed along with
  // it.
  EXPECT_EQ(view.loads[0].first, pageUrl("index"));
  EXPECT_EQ(view.loads[0].second, *platform.bundleInfo.resources);
  // Centred in the panel: 98 + 144 / 2 = 170, half of the width of 340.
  EXPECT_EQ(delegate->petPanel().catRect(), (Rect{98, 194, 144, 156}));
  ASSERT_EQ(platform.madeStatusItems.size(), 1u);
  EXPECT_EQ(platform.madeStatusItems[0]->title, "Vobbin·视频");
}

TEST_F(HostTest, LaunchStepsRunInOrder) {
  launch();
  // The exact sequence, so a step that is added, dropped or moved fails here. Timers read as
  // interval and run loop mode, and "after" entries are delayed blocks that run once.
  const std::vector<std::string> expected = {
      "statusItem",          "mainMenu",
      "window:Vobbin·视频动作版", "webView",
      "load:index.html",     "orderFront:Vobbin·视频动作版",
      "after:0.45",          "after:2.5",
      "timer:14400:default", "timer:1:default",
      "timer:0.0166667:common", "timer:0.25:default",
      "timer:0.0166667:default",
  };
  std::vector<std::string> journal = platform.journal();
  std::vector<std::string> observers;
  // Takes the observer entries out, so the order among them does not matter. erase returns the
  // next element, so the iterator advances only in the other branch.
  for (auto it = journal.begin(); it != journal.end();) {
    if (it->rfind("observe:", 0) == 0) {
      observers.push_back(*it);
      it = journal.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(journal, expected);
  // Six workspace, two distributed and one default observer.
  EXPECT_EQ(observers.size(), 9u);
  // Reads the journal again, because the local copy has lost its observer entries.
  EXPECT_EQ(platform.journal().back().rfind("observe:", 0), 0u) << "observers come last";
}

// Only a boolean false hides the Dock icon. The string "NO" is not a boolean and leaves the policy
// regular, and self-test is an accessory even with true.
TEST_F(HostTest, ActivationPolicyFollowsTheBundleAndSelfTest) {
  struct Case {
    std::optional<Json> value;
    bool selfTest;
    ActivationPolicy expected;
  };
  const Case cases[] = {
      {std::nullopt, false, ActivationPolicy::Regular},
      {Json("NO"), false, ActivationPolicy::Regular},
      {Json(false), false, ActivationPolicy::Accessory},
      {Json(true), false, ActivationPolicy::Regular},
      {Json(true), true, ActivationPolicy::Accessory},
  };
  for (const auto& c : cases) {
    platform::fake::FakePlatform p;
    // With no value the key stays out altogether, which is a different case from false.
    if (c.value) p.bundleInfo.info["VobbinShowDockIcon"] = *c.value;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    if (c.selfTest) p.process.args.push_back("--self-test");
    auto d = prepareApplication(p, recordingServices(log));
    // Checked without running the application: the policy is already set when prepareApplication
    // returns.
    EXPECT_EQ(p.app.activationPolicy(), c.expected) << (c.value ? c.value->dump() : "absent") << c.selfTest;
    EXPECT_EQ(p.app.delegate(), d.get());
  }
}

TEST_F(HostTest, TimersAndDelayedWorkOutsideSelfTest) {
  log->token = "t";
  launch();
  // The update check, the 1 s tick, the 0.25 s snapshot and the two 1/60 s timers.
  EXPECT_EQ(platform.mainQueue().liveTimers(), 5u);
  EXPECT_EQ(platform.queues.utility().pending(), 1u);  // seeding
  // The fake utility queue does its work only when run, so seeding is still outstanding up to
  // here.
  platform.queues.utility().run();
  EXPECT_EQ(log->seedings, 1);

  // 2.4 s and then 0.2 s more put one check on each side of the delayed first update check at 2.5
  // s.
  platform.mainQueue().advance(2.4);
  EXPECT_TRUE(log->updateChecks.empty());
  platform.mainQueue().advance(0.2);
  ASSERT_EQ(log->updateChecks.size(), 1u);
  EXPECT_EQ(log->updateChecks[0], std::make_pair(std::optional<std::string>("t"), false));
  // One full period of the repeating check, which adds exactly one to the delayed one.
  platform.mainQueue().advance(14400);
  EXPECT_EQ(log->updateChecks.size(), 2u);
}

TEST_F(HostTest, SelfTestLaunchHasNoSeedingAndNoUpdateChecks) {
  launch({"--self-test", "/nonexistent.js"});
  // One fewer than in a normal launch, as the update check timer is not made.
  EXPECT_EQ(platform.mainQueue().liveTimers(), 4u);
  EXPECT_EQ(platform.queues.utility().pending(), 0u);
  // Longer than the 14400 s update period, so both the delayed and the repeating check would have
  // shown up.
  platform.mainQueue().advance(15000);
  EXPECT_TRUE(log->updateChecks.empty());
  EXPECT_EQ(platform.events.observerCount(NotificationCenter::Workspace), 6u);
  EXPECT_EQ(platform.events.observerCount(NotificationCenter::Distributed), 2u);
  EXPECT_EQ(platform.events.observerCount(NotificationCenter::Default), 1u);
}

// Menu tracking holds back timers in the default mode, such as the 1 s tick, while those in the
// common modes, such as the pass-through check, go on.
TEST_F(HostTest, DefaultModeTimersPauseWhileAMenuIsTracked) {
  launch({"--self-test"});
  auto& view = pet();
  view.postFromPage(Json{{"type", "ready"}});
  // Drops what the page was sent on becoming ready, so that only later messages count.
  clearSent(view);
  // Over the pet, so that the pass-through check has work.
  Rect frame = panel().frame();
  platform.pointerState.userMove(Point{frame.minX() + 170, frame.minY() + 100});
  platform.mainQueue().setMenuTracking(true);
  int before = delegate->petPanel().mouseTickCounter();
  // 123 steps at 1/60 s, and 123 % 8 = 3, so the counter must differ. After 2 s flat it would be
  // 120 steps, a multiple of 8, and look unchanged.
  platform.mainQueue().advance(2.0 + 3.0 / 60);  // not a multiple of 8 pass-through ticks
  EXPECT_TRUE(sentTypes(view, "VobbinHost").empty()) << "the 1 s tick must pause";
  EXPECT_NE(delegate->petPanel().mouseTickCounter(), before) << "the pass-through check keeps running";

  platform.mainQueue().setMenuTracking(false);
  // One period after tracking ends brings a single tick; the ones held back are not made up.
  platform.mainQueue().advance(1.0);
  EXPECT_THAT(sentTypes(view, "VobbinHost"), ElementsAre("tick"));
}

// The welcome step needs a launch without developer mode, cloud session or self-test. The first
// two leave the update check in place, so one delayed block remains; self-test leaves none.
TEST_F(HostTest, WelcomeTabOnlyForAFreshNormalLaunch) {
  struct Case {
    std::vector<std::string> args;
    bool devMode;
    bool session;
    size_t delayed;  // welcome + first update check
  };
  const Case cases[] = {
      {{}, false, false, 2},
      {{}, true, false, 1},
      {{}, false, true, 1},
      {{"--self-test"}, false, false, 0},
  };
  for (const auto& c : cases) {
    platform::fake::FakePlatform p;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    if (c.devMode) p.process.env["VOBBIN_DEV_MODE"] = "1";
    for (const auto& a : c.args) p.process.args.push_back(a);
    auto caseLog = std::make_shared<ServiceLog>();
    caseLog->cloudSession = c.session;
    auto services = recordingServices(caseLog);
    auto d = prepareApplication(p, services);
    p.app.run();
    // Counted before the clock moves, so both delayed blocks are still waiting.
    EXPECT_EQ(p.mainQueue().pendingDelayed(), c.delayed) << c.devMode << c.session << c.args.size();
  }
}

// Either source can turn the mode on, but only with the exact value: a boolean true in the bundle,
// or "1" in one of the two variables. The strings "true" do not count.
TEST_F(HostTest, DeveloperModeSources) {
  struct Case {
    std::optional<Json> plist;
    std::map<std::string, std::string> env;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, {}, false},
      {Json(true), {}, true},
      {Json("true"), {}, false},
      {Json(false), {{"VOBBIN_DEV_CHAT_SETTINGS", "1"}}, true},
      {std::nullopt, {{"VOBBIN_DEV_MODE", "true"}}, false},
      {std::nullopt, {{"VOBBIN_DEV_MODE", "1"}}, true},
  };
  for (const auto& c : cases) {
    platform::fake::FakePlatform p;
    p.process.env = c.env;
    // Set after the row's environment is assigned, which replaces the whole map and would drop it.
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    if (c.plist) p.bundleInfo.info["VobbinDevMode"] = *c.plist;
    LazyServices services(p, recordingServices(log), dataDir.path());
    EXPECT_EQ(services.devModeEnabled(), c.expected);
    // Turns the variable against the first answer. A row that expects false would become true here
    // if the environment were read again.
    p.process.env["VOBBIN_DEV_MODE"] = c.expected ? "0" : "1";
    EXPECT_EQ(services.devModeEnabled(), c.expected) << "decided once";
  }
}

// The named defaults suite takes effect only together with the self-test argument; the variable
// alone changes nothing.
TEST_F(HostTest, SelfTestDefaultsSuite) {
  platform.process.env["VOBBIN_TEST_DEFAULTS_DOMAIN"] = "vobbin.e2e";
  platform.defaults.suite("vobbin.e2e")->set("windowOriginX", 10);
  makeDelegate({"--self-test"});
  EXPECT_TRUE(delegate->services().preferences().hasObject("windowOriginX"));

  platform::fake::FakePlatform normal;
  // Copies the environment but not the arguments, so the missing --self-test is the difference
  // under test.
  normal.process.env = platform.process.env;
  LazyServices services(normal, recordingServices(log), dataDir.path());
  normal.defaults.suite("vobbin.e2e")->set("windowOriginX", 10);
  EXPECT_FALSE(services.preferences().hasObject("windowOriginX")) << "the suite is for self-test only";
}

// With nothing saved, x is 1440 - 360 = 1080, so the panel of width 340 ends at 1420. A saved x is
// used even when no y was saved with it.
TEST_F(HostTest, PositionRestore) {
  struct Case {
    Json saved;
    double expectedX;
  };
  const Case cases[] = {
      {Json::object(), 1440 - 360},
      {Json{{"windowOriginX", 200.5}, {"windowOriginY", 300}}, 200.5},
      {Json{{"windowOriginX", 200}}, 200},
  };
  for (const auto& c : cases) {
    platform::fake::FakePlatform p;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    // Must be filled before the launch, which restores the position.
    p.defaults.standardDomain->values = c.saved;
    auto d = prepareApplication(p, recordingServices(log));
    p.app.run();
    // The surface snap after the restore puts the paw on the floor (8 above
    // the screen's bottom), wherever the restore left it.
    EXPECT_EQ(d->petPanel().panel().frame().origin.x, c.expectedX) << c.saved.dump();
    EXPECT_EQ(d->petPanel().pawPoint().y, 8) << c.saved.dump();
  }
}

TEST_F(HostTest, ShutdownStopsTimersObserversAndHandlers) {
  launch();
  auto& view = pet();
  view.postFromPage(Json{{"type", "ready"}});
  // Leaves a page timer waiting, so the shutdown has one to cancel.
  view.postFromPage(Json{{"type", "schedule"}, {"channel", "bubble"}, {"token", 1}, {"delayMs", 500}});
  ASSERT_EQ(delegate->petPage().pendingTimers(), 1u);

  // There is no cloud session, so quit has no report to wait for and runs the shutdown steps at
  // once.
  delegate->quit();
  EXPECT_TRUE(platform.app.terminated);
  EXPECT_EQ(delegate->petPage().pendingTimers(), 0u);
  EXPECT_EQ(platform.mainQueue().liveTimers(), 0u);
  EXPECT_THAT(view.removedHandlers(), ElementsAre("native"));
  EXPECT_EQ(platform.events.observerCount(NotificationCenter::Workspace), 0u);
  EXPECT_EQ(platform.events.observerCount(NotificationCenter::Distributed), 0u);
  // The one observer in the default center stays after the shutdown.
  EXPECT_EQ(platform.events.observerCount(NotificationCenter::Default), 1u);

  clearSent(view);
  // Far beyond the 500 ms the page asked for.
  platform.mainQueue().advance(5);
  EXPECT_TRUE(sentTypes(view, "VobbinHost").empty()) << "a cancelled page timer never fires";
}

TEST_F(HostTest, DelayedWorkHoldsTheDelegateWeakly) {
  launch();
  std::weak_ptr<PetDelegate> weak = delegate;
  platform.app.setDelegate(nullptr);
  delegate.reset();
  // Fails if a timer or a queued block owns the delegate, which would keep it alive after the test
  // and the application let go.
  EXPECT_TRUE(weak.expired());
  // Beyond the 14400 s period, so even the slowest timer comes due once with the delegate gone.
  platform.mainQueue().advance(20000);  // timers and delayed blocks find no delegate
}

}  // namespace
}  // namespace vobbin::test
