/*
 * Plays the pet page against the application launched on the fake platform: a test posts JSON as
 * the page would and checks what the host does with it. Results are read from the messages sent to
 * the pages, files on disk, the captured standard output, the process activities and the recorded
 * presence reports. Environment variables, data files and stored defaults are put in place before
 * the launch. Timed work is driven by advancing the fake main queue, so no test really waits.
 */
#include <fstream>

#include <gmock/gmock.h>

#include "common/files.h"
#include "unit/app/host_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(HostTest, ReadyBootsThePage) {
  // The stream is a temporary that closes at the end of this statement, so the whole document is
  // on disk before the launch.
  std::ofstream(dataDir.file("companion.json")) << R"({"schemaVersion":1,"config":{},"life":{}})";
  launch();
  pet().postFromPage(Json{{"type", "ready"}});
  EXPECT_TRUE(delegate->petPage().isReady());
  auto messages = sent(pet(), "VobbinHost");
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0]["type"], "bootstrap");
  EXPECT_EQ(messages[0]["candidates"].size(), 1u);
  EXPECT_EQ(messages[1], (Json{{"type", "remindersState"}, {"items", Json::array()}}));
  EXPECT_EQ(messages[2], (Json{{"type", "devMode"}, {"enabled", false}}));
  EXPECT_EQ(messages[3], (Json{{"type", "roamEnabled"}, {"enabled", true}}));
  EXPECT_EQ(messages[4]["type"], "tick");
  const Json& snapshot = messages[4]["snapshot"];
  EXPECT_EQ(snapshot["hidden"], false);
  EXPECT_EQ(snapshot["suspended"], false);
  EXPECT_EQ(snapshot["resumed"], false);
  EXPECT_DOUBLE_EQ(snapshot["now"].get<double>(), platform.mainQueue().wallClock() * 1000.0);
  EXPECT_TRUE(snapshot["idleSeconds"].is_number());
  // The launch stands the cat on the floor: the panel's foot hangs below the visible frame.
  EXPECT_EQ(messages[5], (Json{{"type", "menuViewport"},
                               {"bounds", {{"left", 0}, {"top", 0}, {"right", 340}, {"bottom", 358}}}}));
}

TEST_F(HostTest, RoamSwitchRestoredFromDefaults) {
  // Without a stored value the switch starts on, as the first test shows, so an off planner can
  // only come from this default.
  platform.defaults.standardDomain->set("roamEnabled", false);
  launch();
  EXPECT_FALSE(delegate->roaming().roamPlanner().enabled());
}

TEST_F(HostTest, SaveAndAcceptedStore) {
  std::ofstream(dataDir.file("companion.json")) << R"({"schemaVersion":1,"config":{"a":1},"life":{}})";
  launch();
  // The index has to be a number: the string "0" names the right candidate but is not taken.
  pet().postFromPage(Json{{"type", "acceptedStore"}, {"index", "0"}});
  EXPECT_FALSE(delegate->store().accepted());
  pet().postFromPage(Json{{"type", "acceptedStore"}, {"index", 0}});
  EXPECT_TRUE(delegate->store().accepted());

  Json doc = {{"schemaVersion", 1}, {"config", {{"a", 2}}}, {"life", Json::object()}};
  pet().postFromPage(Json{{"type", "save"}, {"payload", doc}});
  EXPECT_THAT(sentTypes(pet(), "VobbinHost"), IsEmpty());
  EXPECT_EQ(readFileCapped(dataDir.file("companion.json"), 1 << 20), doc.dump(2));
  // The backup holds the document from before the save, written out anew and not copied byte for
  // byte: its keys are now sorted, and config still has a = 1 while the main file has a = 2.
  EXPECT_EQ(readFileCapped(dataDir.file("companion.backup.json"), 1 << 20),
            std::optional<std::string>(R"({"config":{"a":1},"life":{},"schemaVersion":1})"));

  pet().postFromPage(Json{{"type", "save"}, {"payload", {{"schemaVersion", 1}}}});
  pet().postFromPage(Json{{"type", "save"}, {"payload", "x"}});
  EXPECT_THAT(sentTypes(pet(), "VobbinHost"), ElementsAre("saveError"));
}

TEST_F(HostTest, StatusIsKeptWholeAndForwarded) {
  launch();
  auto& settings = attachPage(PageKind::Settings);
  Json status = {{"nightLocked", false}, {"liveActivity", "idle"}, {"extra", {{"deep", 1}}}};
  pet().postFromPage(Json{{"type", "status"}, {"payload", status}});
  pet().postFromPage(Json{{"type", "status"}, {"payload", status}});
  // The repeated status above is still forwarded, so the settings page gets two copies. This
  // payload is no object: it is not forwarded and does not replace the latest status.
  pet().postFromPage(Json{{"type", "status"}, {"payload", 3}});
  EXPECT_EQ(delegate->petPage().latestStatus(), status);
  EXPECT_THAT(sent(settings, "VobbinSettings"),
              ElementsAre(Json{{"type", "status"}, {"payload", status}}, Json{{"type", "status"}, {"payload", status}}));

  Json result = {{"type", "settingsResult"}, {"ok", true}, {"message", "配置已导入。"}};
  pet().postFromPage(result);
  EXPECT_EQ(sent(settings, "VobbinSettings").back(), result);
}

TEST_F(HostTest, CaptureFrameOnlyInSelfTestWithValidMembers) {
  TempDir captures;
  platform.process.env["VOBBIN_TEST_CAPTURE_DIR"] = captures.path();
  launch({"--self-test"});
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    Json message;
    std::optional<std::string> file;
  };
  // Index 7 becomes 007.png, and 499 is taken where 500 is not. A slash or a dot in the name is
  // refused, so a name stands for one directory just below the capture directory. The image is the
  // part after the comma, in strict base64: even a space inside it refuses the frame.
  const Case cases[] = {
      {{{"name", "walk_1"}, {"index", 7}, {"png", png}}, "walk_1/007.png"},
      {{{"name", "walk"}, {"index", 499}, {"png", png}}, "walk/499.png"},
      {{{"name", "walk"}, {"index", 500}, {"png", png}}, std::nullopt},
      {{{"name", "a/b"}, {"index", 1}, {"png", png}}, std::nullopt},
      {{{"name", "a.b"}, {"index", 1}, {"png", png}}, std::nullopt},
      {{{"name", ".."}, {"index", 1}, {"png", png}}, std::nullopt},
      {{{"name", "x"}, {"index", 1}, {"png", "no comma"}}, std::nullopt},
      {{{"name", "x"}, {"index", 1}, {"png", "data:,not base64!"}}, std::nullopt},
      {{{"name", "x"}, {"index", 1}, {"png", "data:,iVBO RwAA"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Json message = c.message;
    message["type"] = "captureFrame";
    pet().postFromPage(message);
  }
  size_t files = 0;
  // A file adds 1 and a directory such as walk_1 adds 0. The total of 2 shows that the refused
  // cases left no file under another name.
  for (auto& entry : std::filesystem::recursive_directory_iterator(captures.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(readFileCapped(captures.file("walk_1/007.png"), 100), std::string("\x89PNG\r\n\x1a\n"));
}

TEST_F(HostTest, CaptureFrameIgnoredOutsideSelfTest) {
  TempDir captures;
  platform.process.env["VOBBIN_TEST_CAPTURE_DIR"] = captures.path();
  launch();
  // Name, index and base64 are all in order here, so it is the missing --self-test that stops the
  // capture.
  pet().postFromPage(Json{{"type", "captureFrame"}, {"name", "a"}, {"index", 1}, {"png", "x,AAAA"}});
  EXPECT_TRUE(std::filesystem::is_empty(captures.path()));
}

class SelfTestRun : public HostTest {
 protected:
  void start(const std::string& script) {
    std::ofstream(scriptDir.file("t.js")) << script;
    launch({"--self-test", scriptDir.file("t.js")});
    pet().postFromPage(Json{{"type", "ready"}});
    pet().postFromPage(Json{{"type", "ready"}});
    platform.mainQueue().advance(0.9);
    EXPECT_TRUE(pet().asyncCalls.empty()) << "the script waits a second";
    platform.mainQueue().advance(0.2);
  }
  TempDir scriptDir;
};

TEST_F(SelfTestRun, PrintsObjectsSortedAndQuits) {
  start("return {b: 1, a: [true]};");
  ASSERT_EQ(pet().asyncCalls.size(), 1u) << "a second ready does not run the script again";
  EXPECT_EQ(pet().asyncCalls[0].first, "return {b: 1, a: [true]};");
  platform::ScriptResult result;
  result.value = Json{{"b", 1}, {"a", {true}}};
  result.isObjectOrArray = true;
  pet().asyncCalls[0].second(result);
  EXPECT_EQ(platform.app.standardOutput, "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}\n");
  EXPECT_TRUE(platform.app.terminated);
  EXPECT_TRUE(log->presenceReports.empty());
}

TEST_F(SelfTestRun, ScalarsPrintNothingErrorsPrintOneLine) {
  start("return 42;");
  platform::ScriptResult number;
  number.value = Json(42);
  pet().asyncCalls[0].second(number);
  EXPECT_EQ(platform.app.standardOutput, "");
  EXPECT_TRUE(platform.app.terminated);

  // The same completion is called a second time, now with an error. Nothing was printed for the
  // number, so the line checked below is the output of this call alone.
  platform.app.terminated = false;
  platform::ScriptResult failure;
  failure.error = "boom";
  pet().asyncCalls[0].second(failure);
  EXPECT_EQ(platform.app.standardOutput, "SELF_TEST_ERROR: boom\n");
}

TEST_F(HostTest, SelfTestArgumentsEdgeCases) {
  launch({"--self-test"});
  pet().postFromPage(Json{{"type", "ready"}});
  platform.mainQueue().advance(2);
  EXPECT_FALSE(delegate->selfTest().testStarted()) << "no script path: never quits by itself";

  platform::fake::FakePlatform p;
  p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
  // The argument after the first --self-test is the script path, whatever it looks like, so the
  // second one is a file name. The test counts as started, yet no script runs and the application
  // stays open.
  p.process.args.insert(p.process.args.end(), {"--self-test", "--self-test"});
  auto d = prepareApplication(p, recordingServices(log));
  p.app.run();
  auto view = std::dynamic_pointer_cast<platform::fake::FakeWebView>(d->petPage().view());
  view->postFromPage(Json{{"type", "ready"}});
  p.mainQueue().advance(2);
  EXPECT_TRUE(d->selfTest().testStarted()) << "the file named --self-test is the script";
  EXPECT_TRUE(view->asyncCalls.empty()) << "an unreadable script runs nothing";
  EXPECT_FALSE(p.app.terminated);
}

TEST_F(HostTest, PresenceIsCountedAndReportedWithACloudSession) {
  log->cloudSession = true;
  launch();
  platform.mainQueue().advance(179);
  EXPECT_TRUE(log->presenceReports.empty());
  platform.mainQueue().advance(1);
  ASSERT_EQ(log->presenceReports.size(), 1u);
  EXPECT_EQ(log->presenceReports[0].second, 180);
  EXPECT_EQ(log->presenceReports[0].first, delegate->visibility().localDayString());
  // A report carries the day's total and not the time since the last one: 180 + 70 = 250.
  platform.mainQueue().advance(70);
  delegate->visibility().flushCloudPresence(true);
  EXPECT_EQ(log->presenceReports.back().second, 250);
  delegate->visibility().flushCloudPresence(true);
  EXPECT_EQ(log->presenceReports.size(), 3u) << "a forced flush sends the same total again";
}

TEST_F(HostTest, NoPresenceWithoutSessionOrUnderSelfTest) {
  launch({"--self-test"});
  log->cloudSession = true;
  pet().postFromPage(Json{{"type", "ready"}});
  platform.mainQueue().advance(400);
  EXPECT_TRUE(log->presenceReports.empty());
  EXPECT_EQ(delegate->visibility().presenceSecondsToday(), 0);
  EXPECT_FALSE(sentTypes(pet(), "VobbinHost").empty()) << "ticks still reach the page";
}

TEST_F(HostTest, PresentationActivityHeldOnlyWhileWantedAndVisible) {
  launch();
  delegate->petPanel().setActivityForTesting(true, false);
  delegate->visibility().updatePresentationActivity();
  EXPECT_EQ(platform.process.activeActivities(), 1);
  delegate->petPanel().setActivityForTesting(true, true);
  delegate->visibility().updatePresentationActivity();
  EXPECT_EQ(platform.process.activeActivities(), 1) << "at most one activity";
  // Both flags on the panel are still set; this state alone ends the activity.
  delegate->visibility().setStateForTesting(true, false);
  delegate->visibility().updatePresentationActivity();
  EXPECT_EQ(platform.process.activeActivities(), 0);
  // The reason is still listed after the activity has ended, so the list is a history. One entry
  // means that the second update kept the running activity and did not begin another.
  EXPECT_THAT(platform.process.activityReasons,
              ElementsAre("Display the selected pet animation at its authored frame rate"));
}

TEST(SuspensionReason, ByNotificationName) {
  namespace n = platform::notification;
  EXPECT_EQ(Visibility::suspensionReason(n::kWillSleep), "system");
  EXPECT_EQ(Visibility::suspensionReason(n::kDidWake), "system");
  EXPECT_EQ(Visibility::suspensionReason(n::kScreensDidSleep), "display");
  EXPECT_EQ(Visibility::suspensionReason(n::kSessionDidBecomeActive), "session");
  EXPECT_EQ(Visibility::suspensionReason(n::kScreenIsLocked), "lock");
  // A name with no case of its own gives "lock", so a notification that is not mapped counts as a
  // lock.
  EXPECT_EQ(Visibility::suspensionReason("anything else"), "lock");
}

}  // namespace
}  // namespace vobbin::test
