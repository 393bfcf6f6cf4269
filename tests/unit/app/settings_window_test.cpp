// The settings window: made once, raised on a tab with the state pushed in
// order, closed and kept; the update hand-off and its gate.
#include <gmock/gmock.h>

#include "unit/app/host_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shortcuts to the settings window and its page as fakes. They are usable only after the first
// opening, which creates both.
class SettingsWindowTest : public HostTest {
 protected:
  SettingsWindow& settings() { return delegate->settings(); }
  // The cast to a reference throws if the window is not the fake one, so a wrong type fails the
  // test at once.
  platform::fake::FakeWindow& window() { return dynamic_cast<platform::fake::FakeWindow&>(*settings().window()); }
  platform::fake::FakeWebView& page() {
    return dynamic_cast<platform::fake::FakeWebView&>(*settings().bridge()->view());
  }
  // Opened once and its page reported ready; what was sent so far is dropped.
  void openReady() {
    // Has to come first, because page() goes through the bridge, which does not exist before the
    // window is opened.
    settings().showSettingsTab("home");
    // Marks the page ready without its settingsReady message, so the boot sequence is not run
    // here.
    settings().setReadyForTesting();
    clearSent(page());
  }
};

TEST_F(SettingsWindowTest, FirstOpeningMakesTheWindowAndWaitsForThePage) {
  launch({"--self-test"});
  // Taken as a baseline, so activations during the launch do not count.
  int activations = platform.app.activations;
  settings().showSettingsTab("reminders");
  const auto& options = window().options();
  EXPECT_EQ(options.style, platform::WindowStyle::Titled);
  EXPECT_EQ(options.title, "Vobbin");
  EXPECT_EQ(window().frame().size, (Size{660, 620}));
  EXPECT_EQ(options.minSize, std::optional<Size>(Size{540, 500}));
  EXPECT_TRUE(options.closable && options.miniaturizable && options.resizable);
  EXPECT_EQ(window().centerCount, 1);
  EXPECT_TRUE(window().visible && window().key);
  EXPECT_EQ(platform.app.activations, activations + 1);
  EXPECT_EQ(window().contentView, settings().bridge()->view());
  ASSERT_EQ(page().loads.size(), 1u);
  EXPECT_EQ(page().loads[0].first, pageUrl("settings"));
  EXPECT_THAT(sent(page(), "VobbinSettings"), IsEmpty()) << "the ready message sends the state";
  // The tab is kept until the page is ready for it.
  EXPECT_EQ(settings().pendingSettingsTab(), std::optional<std::string>("reminders"));
}

TEST_F(SettingsWindowTest, TabChoice) {
  struct Case {
    bool devMode;
    bool locked;
    const char* asked;
    const char* chosen;
  };
  // Developer tabs fall back to home outside developer mode, but an unknown name like "someday" is
  // passed through. The update lock turns "routine" into "home", except in developer mode, where
  // the choice stands.
  const Case cases[] = {
      {false, false, "routine", "routine"},   {false, false, "reminders", "reminders"},
      {false, false, "preview", "home"},      {false, false, "words", "home"},
      {false, false, "chat", "home"},         {true, false, "preview", "preview"},
      {true, false, "chat", "chat"},          {false, false, "someday", "someday"},
      {false, true, "routine", "home"},       {true, true, "routine", "routine"},
  };
  for (const auto& c : cases) {
    // Each row gets its own platform and log, so neither the mode nor the lock can leak into the
    // next.
    platform::fake::FakePlatform p;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    if (c.devMode) p.process.env["VOBBIN_DEV_MODE"] = "1";
    auto caseLog = std::make_shared<ServiceLog>();
    auto d = prepareApplication(p, recordingServices(caseLog));
    p.app.run();
    if (c.locked) {
      // The check comes first because the callbacks used on the next line are recorded with it.
      d->settings().checkForUpdate(false);
      caseLog->updateCallbacks->onMandatoryRequired();
    }
    EXPECT_EQ(d->settings().chooseTab(c.asked), c.chosen) << c.devMode << c.locked << c.asked;
  }
}

TEST_F(SettingsWindowTest, RaisingPushesTheStateThenSelectsTheTab) {
  launch();
  // This status becomes the payload of the "state" message checked below.
  pet().postFromPage(Json{{"type", "status"}, {"payload", {{"nightLocked", false}, {"mood", "calm"}}}});
  openReady();
  // Set after openReady, so the value in the updateState message must have been read at the time
  // of the raise.
  log->updateState = Json{{"status", "checking"}};
  settings().showSettingsTab("home");
  EXPECT_THAT(sentTypes(page(), "VobbinSettings"),
              ElementsAre("devMode", "state", "homeChatState", "updateState", "selectTab", "homeFocus"));
  auto messages = sent(page(), "VobbinSettings");
  // The fixed indexes rely on the order checked just above.
  EXPECT_EQ(messages[0]["enabled"], false);
  EXPECT_EQ(messages[1]["payload"], (Json{{"nightLocked", false}, {"mood", "calm"}}));
  EXPECT_EQ(messages[2]["payload"]["petHidden"], false);
  EXPECT_EQ(messages[3]["payload"], log->updateState);
  EXPECT_EQ(messages[4]["tab"], "home");

  clearSent(page());
  // Opens on "routine", so no homeFocus follows the selectTab this time.
  settings().showSettings();
  EXPECT_THAT(sentTypes(page(), "VobbinSettings"),
              ElementsAre("devMode", "state", "homeChatState", "updateState", "selectTab"));
  EXPECT_EQ(sent(page(), "VobbinSettings").back()["tab"], "routine");
  EXPECT_EQ(platform.madeWindows.size(), 2u) << "one settings window, raised again";
}

TEST_F(SettingsWindowTest, ADeveloperTabOutsideDeveloperModeFocusesHome) {
  launch();
  openReady();
  settings().showSettingsTab("preview");
  auto types = sentTypes(page(), "VobbinSettings");
  EXPECT_EQ(types.back(), "homeFocus");
  // Index 4 is the selectTab message, behind the four that carry state.
  EXPECT_EQ(sent(page(), "VobbinSettings")[4]["tab"], "home");
}

TEST_F(SettingsWindowTest, TheTabWaitsWhileThePageReloads) {
  launch();
  openReady();
  // Losing the content process clears the ready flag and loads the page a second time.
  page().terminateContentProcess();
  EXPECT_FALSE(settings().settingsReady());
  EXPECT_EQ(page().loads.size(), 2u);
  settings().showSettingsTab("routine");
  // The state messages go out even though the page is not ready; only selectTab is held back, and
  // the tab stays pending.
  EXPECT_THAT(sentTypes(page(), "VobbinSettings"), ElementsAre("devMode", "state", "homeChatState", "updateState"));
  EXPECT_EQ(settings().pendingSettingsTab(), std::optional<std::string>("routine"));
}

TEST_F(SettingsWindowTest, RaisingAMinimisedWindowRestoresIt) {
  launch();
  openReady();
  window().miniaturized = true;
  // The window is now both minimised and off screen, so the raise has to undo the two together.
  window().orderOut();
  settings().showSettingsTab("home");
  EXPECT_FALSE(window().miniaturized);
  EXPECT_TRUE(window().visible && window().key);
}

TEST_F(SettingsWindowTest, ClosingTellsThePetPageAndKeepsTheWindow) {
  struct Case {
    bool devMode;
    std::vector<Json> toPet;
  };
  // Closing resets the scale preview in both modes. The message that stops a debug preview is sent
  // only outside developer mode.
  const Case cases[] = {
      {false, {Json{{"type", "debug"}, {"stop", true}}, Json{{"type", "previewScale"}, {"reset", true}}}},
      {true, {Json{{"type", "previewScale"}, {"reset", true}}}},
  };
  for (const auto& c : cases) {
    platform::fake::FakePlatform p;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    if (c.devMode) p.process.env["VOBBIN_DEV_MODE"] = "1";
    auto d = prepareApplication(p, recordingServices(log));
    p.app.run();
    d->settings().showSettingsTab("home");
    auto& view = dynamic_cast<platform::fake::FakeWebView&>(*d->petPage().view());
    auto& w = dynamic_cast<platform::fake::FakeWindow&>(*d->settings().window());
    // Forgets what the opening sent, so that the list holds just the messages caused by the close.
    view.scripts.clear();
    w.userClose();
    EXPECT_EQ(view.received("VobbinHost"), c.toPet) << c.devMode;
    EXPECT_FALSE(w.visible);
    // Runs whatever the close may have posted; a quit put off to the next turn would otherwise go
    // unnoticed.
    p.queues.fakeMain().runUntilIdle();
    EXPECT_FALSE(p.app.terminated) << "closing a window does not end the program";
    d->settings().showSettingsTab("home");
    EXPECT_EQ(d->settings().window().get(), &w) << "the same window again";
  }
}

TEST_F(SettingsWindowTest, UnderTheLockClosingQuitsOnTheNextTurn) {
  log->cloudSession = true;
  launch();
  // Counts five seconds for the signed-in pet before the lock, the number the final report must
  // show.
  platform.mainQueue().advance(5);
  settings().checkForUpdate(false);
  log->updateCallbacks->onMandatoryRequired();
  window().userClose();
  EXPECT_FALSE(platform.app.terminated) << "the close finishes first";
  EXPECT_TRUE(log->presenceReports.empty());
  // Lets the postponed quit run. It sends the presence report, which is answered on the next line
  // before the end is checked.
  platform.mainQueue().runUntilIdle();
  answerPresence(*log);
  EXPECT_TRUE(platform.app.terminated);
  ASSERT_EQ(log->presenceReports.size(), 1u);
  EXPECT_EQ(log->presenceReports[0].second, 5);
}

TEST_F(SettingsWindowTest, TheUpdatersCallbacks) {
  log->cloudSession = true;
  log->token = "tok";
  launch();
  pet().postFromPage(Json{{"type", "ready"}});
  // A manual check, so the flag is true and the token of the log goes with it.
  settings().checkForUpdate(true);
  EXPECT_THAT(log->updateChecks, ElementsAre(std::make_pair(std::optional<std::string>("tok"), true)));
  auto& callbacks = *log->updateCallbacks;
  EXPECT_FALSE(callbacks.devMode);

  callbacks.onStateChange(Json{{"status", "nothing"}});  // no page yet: nothing to tell
  openReady();
  callbacks.onStateChange(Json{{"status", "downloading"}});
  EXPECT_EQ(sent(page(), "VobbinSettings").back(),
            (Json{{"type", "updateState"}, {"payload", {{"status", "downloading"}}}}));

  // Four seconds counted while the pet is still visible.
  platform.mainQueue().advance(4);
  clearSent(page());
  log->updateState = Json{{"status", "required"}};
  callbacks.onMandatoryRequired();
  EXPECT_TRUE(settings().updateRequired());
  EXPECT_TRUE(delegate->visibility().hidden());
  // The middle six are the usual sequence for raising the window on home. One homeChatState comes
  // before them, and a further updateState closes the list.
  EXPECT_THAT(sentTypes(page(), "VobbinSettings"), ElementsAre("homeChatState", "devMode", "state", "homeChatState",
                                                               "updateState", "selectTab", "homeFocus", "updateState"));
  EXPECT_EQ(sent(page(), "VobbinSettings").back()["payload"], log->updateState);

  // Seven more seconds pass with the pet hidden. Had they counted, the last report would show 11
  // and not 4.
  platform.mainQueue().advance(7);
  callbacks.onRequestTerminate();
  answerPresence(*log);
  EXPECT_TRUE(platform.app.terminated);
  ASSERT_FALSE(log->presenceReports.empty());
  EXPECT_EQ(log->presenceReports.back().second, 4) << "hidden since the lock: nothing more counted";
}

TEST_F(SettingsWindowTest, HomeChatStateOnlyOnceThePageExists) {
  launch();
  // Asking before the first opening must neither fail nor create the page, so the bridge is still
  // empty afterwards.
  settings().pushHomeChatState();
  EXPECT_FALSE(settings().bridge());
  openReady();
  settings().pushHomeChatState();
  EXPECT_THAT(sentTypes(page(), "VobbinSettings"), ElementsAre("homeChatState"));
}

}  // namespace
}  // namespace vobbin::test
