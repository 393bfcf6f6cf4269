/*
 * Feeds messages to the app as if the settings page had posted them, then checks what comes back
 * to that page, what goes on to the pet page and what the recording services in the log were asked
 * to do. Table rows that need another mode rebuild the delegate on the same platform, so leftovers
 * of the previous row are removed by hand first. Requests to the cloud and chat services stay
 * pending in the log until a test answers them, which lets a test reload the page in between.
 * Expected messages are mostly compared as whole lists, so a wrong order or an extra message fails
 * as well.
 */
#include <gmock/gmock.h>

#include "common/timeutil.h"
#include "unit/app/pages_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Stands for no tab in the boot table and for a missing token in the list of installs.
const std::optional<std::string> kNone;

// Each row seeds the pending tab and the mandatory flag, sends one settingsReady and compares the
// complete boot sequence in order.
TEST_F(PagesTest, SettingsBootOverDeveloperModeMandatoryUpdateAndPendingTab) {
  struct Case {
    bool devMode;
    bool mandatory;
    std::optional<std::string> pending;
    std::optional<std::string> selected;  // none: no selectTab
  };
  // Outside developer mode a pending "words" or "preview" yields no selectTab at all, not a
  // fallback to home. The mandatory flag turns "routine" into "home", but in developer mode
  // "preview" survives it. The unknown name "whatever" passes through unchanged.
  const Case cases[] = {
      {false, false, kNone, "home"},          {false, false, "routine", "routine"},
      {false, false, "words", kNone},         {false, false, "preview", kNone},
      {true, false, "words", "words"},        {true, false, kNone, "home"},
      {false, true, "routine", "home"},       {false, true, "chat", "home"},
      {true, true, "preview", "preview"},     {false, false, "whatever", "whatever"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.devMode << c.mandatory << c.pending.value_or("-"));
    // The platform outlives each delegate, so the variable of a developer-mode row must not reach
    // the next row.
    platform.process.env.erase("VOBBIN_DEV_MODE");
    delegate.reset();
    start(c.devMode);
    log->chatStatus = {{"keySource", "env"}};
    log->updateState = {{"status", "available"}};
    petStatus({{"nightLocked", false}, {"config", {{"name", "咪咪"}}}});
    delegate->settings().setPendingStateForTesting(c.pending, c.mandatory);
    // Read before the ready message, because the check below is on the step of one and not on an
    // absolute number.
    const int64_t generation = delegate->settings().homePageGeneration();
    // Drops what the start and the pet status sent, leaving just the boot messages to compare.
    clearAll();

    fromSettings({{"type", "settingsReady"}});
    std::vector<Json> expected = {
        {{"type", "devMode"}, {"enabled", c.devMode}},
        {{"type", "state"}, {"payload", {{"nightLocked", false}, {"config", {{"name", "咪咪"}}}}}},
        {{"type", "remindersState"}, {"items", Json::array()}},
        {{"type", "updateState"}, {"payload", {{"status", "available"}}}},
    };
    // The chat configuration goes out in developer mode only, and before the tab is selected.
    if (c.devMode) expected.push_back({{"type", "chatConfig"}, {"payload", {{"keySource", "env"}}}});
    if (c.selected) expected.push_back({{"type", "selectTab"}, {"tab", *c.selected}});
    // homeFocus follows a selectTab for home and no other tab, whether home was the default or was
    // forced by the mandatory flag.
    if (c.selected == std::optional<std::string>("home")) expected.push_back({{"type", "homeFocus"}});
    EXPECT_EQ(own(*settings, "VobbinSettings"), expected);
    EXPECT_THAT(ownTypes(pet(), "VobbinHost"), ElementsAre("getStatus"));
    EXPECT_TRUE(delegate->settings().settingsReady());
    EXPECT_EQ(delegate->settings().homePageGeneration(), generation + 1);

    clearAll();
    delegate->settings().setPendingStateForTesting(kNone, false);
    fromSettings({{"type", "settingsReady"}});
    EXPECT_EQ(ofType(*settings, "VobbinSettings", "selectTab"), (std::vector<Json>{{{"type", "selectTab"}, {"tab", "home"}}}))
        << "the pending tab was used once";
  }
}

// The pet page has not reported ready here, yet the request still lands on it: the boot does not
// hold getStatus back for that.
TEST_F(PagesTest, BootAsksThePetPageEvenBeforeItIsReady) {
  start(false, {}, /*petReady=*/false);
  fromSettings({{"type", "settingsReady"}});
  EXPECT_THAT(ownTypes(pet(), "VobbinHost"), ElementsAre("getStatus"));
}

TEST_F(PagesTest, UpdateMessagesReachTheUpdater) {
  start();
  log->token = std::string(48, 't');
  // Only a boolean false makes a check non-manual. A missing "manual" and the text "no" both count
  // as true, which gives the recorded flags true, false, true.
  fromSettings({{"type", "checkUpdate"}});
  fromSettings({{"type", "checkUpdate"}, {"manual", false}});
  fromSettings({{"type", "checkUpdate"}, {"manual", "no"}});
  EXPECT_THAT(log->updateChecks, ElementsAre(std::make_pair(log->token, true), std::make_pair(log->token, false),
                                             std::make_pair(log->token, true)));
  fromSettings({{"type", "startUpdateInstall"}});
  // An install without a token is still started and carries an empty optional, so the second entry
  // is kNone and not a missing one.
  log->token.reset();
  fromSettings({{"type", "startUpdateInstall"}});
  EXPECT_THAT(log->installs, ElementsAre(std::string(48, 't'), kNone));
  fromSettings({{"type", "openUpdateBrowser"}});
  EXPECT_EQ(log->browserOpens, 1);
  // Opening the browser must leave the program running; quitForUpdate is the message that ends it.
  EXPECT_FALSE(platform.app.terminated);
  fromSettings({{"type", "quitForUpdate"}});
  EXPECT_TRUE(platform.app.terminated);
}

// Each row sends one message and expects either exactly one message on the pet page or none, and
// never an answer to the settings page.
TEST_F(PagesTest, PetMessagesAreCheckedAndForwarded) {
  start();
  struct Case {
    Json message;
    std::optional<Json> toPet;  // none: dropped
  };
  const Json item = {{"title", "喝水"}, {"bubble", "该喝水啦"}};
  // The item and the payload must be objects, so arrays and text are dropped. The scale must be a
  // number from 0.75 to 1.5, both ends included: 0.74 and 1.51 are dropped. A reset of true wins
  // and removes the scale, even one out of range like 2; a reset of "yes" is no boolean, so the
  // scale beside it is used.
  const Case cases[] = {
      {{{"type", "reminderPreviewBubble"}, {"item", item}}, Json{{"type", "reminderPreview"}, {"item", item}}},
      {{{"type", "reminderPreviewBubble"}, {"item", Json::array({item})}}, std::nullopt},
      {{{"type", "reminderPreviewBubble"}}, std::nullopt},
      {{{"type", "applySettings"}, {"payload", {{"config", {{"scale", 1}}}}}},
       Json{{"type", "applySettings"}, {"payload", {{"config", {{"scale", 1}}}}}}},
      {{{"type", "applySettings"}, {"payload", Json::array({1, 2})}}, std::nullopt},
      {{{"type", "applySettings"}, {"payload", "x"}}, std::nullopt},
      {{{"type", "previewScale"}, {"scale", 0.75}}, Json{{"type", "previewScale"}, {"scale", 0.75}}},
      {{{"type", "previewScale"}, {"scale", 1.5}}, Json{{"type", "previewScale"}, {"scale", 1.5}}},
      {{{"type", "previewScale"}, {"scale", 0.74}}, std::nullopt},
      {{{"type", "previewScale"}, {"scale", 1.51}}, std::nullopt},
      {{{"type", "previewScale"}, {"scale", 2}}, std::nullopt},
      {{{"type", "previewScale"}, {"scale", "1"}}, std::nullopt},
      {{{"type", "previewScale"}}, std::nullopt},
      {{{"type", "previewScale"}, {"reset", true}, {"scale", 2}}, Json{{"type", "previewScale"}, {"reset", true}}},
      {{{"type", "previewScale"}, {"reset", "yes"}, {"scale", 1}}, Json{{"type", "previewScale"}, {"scale", 1}}},
  };
  for (const auto& c : cases) {
    // Without this the message forwarded for one row would be counted in the next.
    clearAll();
    fromSettings(c.message);
    std::vector<Json> expected;
    if (c.toPet) expected.push_back(*c.toPet);
    EXPECT_EQ(own(pet(), "VobbinHost"), expected) << c.message.dump();
    EXPECT_THAT(own(*settings, "VobbinSettings"), IsEmpty());
  }
}

TEST_F(PagesTest, DeveloperPreviewsOnlyInDeveloperModeOrSelfTest) {
  const Json debug = {{"type", "debug"}, {"bubble", "测试"}, {"extra", {{"n", 1}}}};
  const Json action = {{"type", "previewAction"}, {"action", "sleep"}};
  struct Case {
    bool devMode;
    std::vector<std::string> args;
    bool taken;
  };
  // Either condition alone is enough: developer mode without arguments, or the self-test argument
  // without developer mode.
  const Case cases[] = {{false, {}, false}, {true, {}, true}, {false, {"--self-test"}, true}};
  for (const auto& c : cases) {
    platform.process.env.erase("VOBBIN_DEV_MODE");
    // Keeps just the first argument, so those of an earlier row do not pile up.
    platform.process.args.resize(1);
    delegate.reset();
    start(c.devMode, c.args);
    fromSettings(debug);
    fromSettings(action);
    std::vector<Json> expected;
    // Both messages go on unchanged, including the nested "extra" member.
    if (c.taken) expected = {debug, action};
    EXPECT_EQ(own(pet(), "VobbinHost"), expected) << c.devMode << c.args.size();
  }
}

// Adds the two steps the sign-in tests share: counting seconds on a chosen day, and a full
// activation from the page's message to the service's answer.
class SignInTest : public PagesTest {
 protected:
  // Counts visible seconds of a signed-in pet at `wallSeconds`.
  void countSeconds(double wallSeconds, int seconds) {
    // Set before the ticks because the clock decides which day they belong to. It stands still
    // during the loop; the calls do the counting.
    platform.mainQueue().setWallClock(wallSeconds);
    for (int i = 0; i < seconds; ++i) delegate->visibility().onTickTimer();
  }
  void signIn(const Json& result) {
    fromSettings({{"type", "homeActivate"}, {"code", " ABC "}});
    // A failed ASSERT leaves only this helper, so the calling test goes on after it.
    ASSERT_EQ(log->waiting("activateCloudAccount"), (std::vector<Json>{{{"code", " ABC "}}})) << "passed untrimmed";
    // The session must be in place before the answer, since handling the answer may already look
    // at it. A result without a boolean "ok" means no session.
    log->cloudSession = readBool(result, "ok").value_or(false);
    log->answer("activateCloudAccount", result);
  }
};

TEST_F(SignInTest, ActivationAnswersAndStartsPresenceAndUpdateCheck) {
  start();
  // A missing code and a code that is a number are ignored: no request is left waiting.
  fromSettings({{"type", "homeActivate"}});
  fromSettings({{"type", "homeActivate"}, {"code", 42}});
  EXPECT_TRUE(log->pending.empty());

  log->token = std::string(48, 'k');
  Json refused = {{"ok", false}, {"code", "activate_failed"}, {"error", "邀请码激活失败（HTTP 403）。"}};
  signIn(refused);
  EXPECT_EQ(ofType(*settings, "VobbinSettings", "homeActivateResult"),
            (std::vector<Json>{{{"type", "homeActivateResult"}, {"payload", refused}}}));
  // A refused activation reports its result but starts no update check.
  EXPECT_TRUE(log->updateChecks.empty());

  Json accepted = {{"ok", true}, {"cloudActivated", true}, {"userNickname", ""}, {"askedNickname", false}};
  signIn(accepted);
  // The refused result is still recorded, so the newest one is taken.
  EXPECT_EQ(ofType(*settings, "VobbinSettings", "homeActivateResult").back()["payload"], accepted);
  // The check after a sign-in is not manual, hence the false.
  EXPECT_THAT(log->updateChecks, ElementsAre(std::make_pair(log->token, false)));
}

TEST_F(SignInTest, ALateAnswerIsDroppedWithItsFlushAndCheck) {
  start();
  log->cloudSession = true;
  // Gives a flush something to report; without these seconds the empty report list at the end
  // would prove little.
  countSeconds(1'700'000'000, 20);
  fromSettings({{"type", "homeActivate"}, {"code", "ABC"}});
  fromSettings({{"type", "settingsReady"}});  // the page was loaded again
  clearAll();
  log->answer("activateCloudAccount", {{"ok", true}});
  EXPECT_THAT(ofType(*settings, "VobbinSettings", "homeActivateResult"), IsEmpty());
  EXPECT_TRUE(log->updateChecks.empty());
  EXPECT_TRUE(log->presenceReports.empty());
}

// Seconds counted before the sign-in are reported by it only if they belong to the current day.
TEST_F(SignInTest, PresenceDayAfterSignIn) {
  const double day = 86400;
  // This is 12:06:40 UTC, so in UTC the moment a minute earlier is still the same day, while
  // subtracting `day` lands on the one before.
  const double today = 1'700'050'000;
  struct Case {
    const char* name;
    std::optional<double> countedAt;  // when the seconds before the sign-in were counted
    int seconds;
    std::optional<int64_t> reported;  // today's report of the forced flush
  };
  const Case cases[] = {
      {"nothing counted yet", std::nullopt, 0, std::nullopt},
      {"counted today", today - 60, 50, 50},
      {"counted on another day", today - day, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.reset();
    log->presenceReports.clear();
    log->cloudSession = c.countedAt.has_value();
    start(false, {}, /*petReady=*/false);  // its ready would count a second too
    if (c.countedAt) countSeconds(*c.countedAt, c.seconds);
    // Removes reports made while starting and counting, so that what remains comes from the
    // sign-in.
    log->presenceReports.clear();
    platform.mainQueue().setWallClock(today);
    signIn({{"ok", true}});
    // Asked after the clock was moved, so the key names the day of the sign-in.
    const std::string todayKey = delegate->visibility().localDayString();
    std::vector<std::pair<std::string, int64_t>> expected;
    if (c.reported) expected.emplace_back(todayKey, *c.reported);
    EXPECT_EQ(log->presenceReports, expected) << "an old day's seconds are never today's";
    delegate->visibility().onTickTimer();
    delegate->visibility().flushCloudPresence(true);
    ASSERT_FALSE(log->presenceReports.empty());
    // The one extra tick is added to today's total: 50 becomes 51, while the other two rows give
    // 1. The 30 seconds of the day before are not carried over.
    EXPECT_EQ(log->presenceReports.back(), std::make_pair(todayKey, int64_t(c.reported.value_or(0) + 1)));
  }
}

class ChatSettingsTest : public PagesTest {
 protected:
  // Filters by type so that other messages to the page do not disturb the exact lists below.
  std::vector<Json> results() { return ofType(*settings, "VobbinSettings", "chatConfigResult"); }
};

// All three messages are ignored without an answer, and the test generation does not move either.
TEST_F(ChatSettingsTest, DroppedOutsideDeveloperMode) {
  start(false);
  fromSettings({{"type", "saveChatConfig"}, {"payload", {{"model", "m"}}}});
  fromSettings({{"type", "clearChatKey"}});
  fromSettings({{"type", "testChatConfig"}, {"payload", Json::object()}});
  EXPECT_TRUE(log->chatCalls.empty());
  EXPECT_TRUE(log->pending.empty());
  EXPECT_THAT(own(*settings, "VobbinSettings"), IsEmpty());
  EXPECT_EQ(delegate->settings().settingsTestGeneration(), 0);
}

TEST_F(ChatSettingsTest, SaveAnswersWithTheStatusOrTheFailureText) {
  start(true);
  log->chatStatus = {{"keySource", "local"}, {"model", "m2"}};
  // A missing payload and one that is text never reach the service.
  fromSettings({{"type", "saveChatConfig"}});
  fromSettings({{"type", "saveChatConfig"}, {"payload", "x"}});
  EXPECT_TRUE(log->chatCalls.empty());

  Json payload = {{"apiKey", "sk-1"}, {"model", "m2"}, {"thinkingDisabled", false}};
  fromSettings({{"type", "saveChatConfig"}, {"payload", payload}});
  // Set after the first save, so the first succeeds and the second fails.
  log->saveFailure = Error{"VobbinEvoLink", 102, "模型名称格式不正确。"};
  fromSettings({{"type", "saveChatConfig"}, {"payload", {{"model", "a b"}}}});
  EXPECT_EQ(log->chatCalls[0], std::make_pair(std::string("saveConfig"), payload));
  // A success carries the current status as "config"; a failure carries the service's own text and
  // no config.
  EXPECT_THAT(results(), ElementsAre(Json{{"type", "chatConfigResult"},
                                          {"ok", true},
                                          {"message", "AI 聊天设置已保存。"},
                                          {"config", log->chatStatus}},
                                     Json{{"type", "chatConfigResult"}, {"ok", false}, {"error", "模型名称格式不正确。"}}));
}

TEST_F(ChatSettingsTest, ClearKeyTextsByKeySource) {
  start(true);
  struct Case {
    Json status;
    const char* message;
  };
  // Only a keySource of "keychain" gets the text that names the keychain service. A number in its
  // place or an empty status falls back to the plain text.
  const Case cases[] = {
      {{{"keySource", "keychain"}, {"keychainService", "vobbin-evolink"}},
       "已清除本机覆盖 Key，当前将继续使用 Mac 钥匙串（vobbin-evolink）。"},
      {{{"keySource", "env"}}, "已清除本机保存的 EvoLink API Key。"},
      {{{"keySource", 1}}, "已清除本机保存的 EvoLink API Key。"},
      {Json::object(), "已清除本机保存的 EvoLink API Key。"},
  };
  for (const auto& c : cases) {
    clearAll();
    log->chatStatus = c.status;
    fromSettings({{"type", "clearChatKey"}});
    EXPECT_THAT(results(), ElementsAre(Json{
                               {"type", "chatConfigResult"}, {"ok", true}, {"message", c.message}, {"config", c.status}}));
  }
  clearAll();
  // Set after the loop, because the rows above need a clear that succeeds. The failure text
  // reaches the page as it is.
  log->clearFailure = Error{kPosixDomain, 13, "evolink-key.txt: Permission denied"};
  fromSettings({{"type", "clearChatKey"}});
  EXPECT_THAT(results(), ElementsAre(Json{
                             {"type", "chatConfigResult"}, {"ok", false}, {"error", "evolink-key.txt: Permission denied"}}));
  EXPECT_THAT(sentTypes(*settings, "VobbinSettings"), Not(Contains("homeChatState")))
      << "a failed clear leaves the chat state alone";
}

TEST_F(ChatSettingsTest, OnlyTheNewestTestIsAnswered) {
  start(true);
  // Without a payload no test starts and the generation stays put, which is why it is 2 and not 3
  // further down.
  fromSettings({{"type", "testChatConfig"}});
  EXPECT_TRUE(log->pending.empty());
  fromSettings({{"type", "testChatConfig"},
                {"payload", {{"apiKey", "sk"}, {"baseUrl", 5}, {"model", "m"}, {"thinkingDisabled", "no"}}}});
  fromSettings({{"type", "testChatConfig"}, {"payload", {{"thinkingDisabled", true}}}});
  // Members of the wrong kind are left out one by one: the number in baseUrl and the text in
  // thinkingDisabled vanish, while apiKey and model stay.
  EXPECT_EQ(log->waiting("testConnection"),
            (std::vector<Json>{{{"apiKey", "sk"}, {"model", "m"}}, {{"thinkingDisabled", true}}}));
  EXPECT_EQ(delegate->settings().settingsTestGeneration(), 2);

  // This answers the older of the two requests, which the second one has already replaced.
  log->answer("testConnection", {{"ok", true}, {"reply", "first"}});
  EXPECT_THAT(own(*settings, "VobbinSettings"), IsEmpty());
  // The answer's own "type" must not replace chatTestResult, and reasoningContent is not passed on
  // to the page.
  log->answer("testConnection",
              {{"ok", true}, {"type", "x"}, {"reply", "ok"}, {"reasoningContent", "思考"}, {"latencyMs", 12}});
  EXPECT_THAT(own(*settings, "VobbinSettings"),
              ElementsAre(Json{{"type", "chatTestResult"}, {"ok", true}, {"reply", "ok"}, {"latencyMs", 12}}));

  clearAll();
  fromSettings({{"type", "testChatConfig"}, {"payload", Json::object()}});
  // The request is still waiting when the page dies. No newer test follows, so the reload alone
  // has to make the answer stale.
  settings->terminateContentProcess();
  log->answer("testConnection", {{"ok", false}, {"error", "x"}});
  EXPECT_THAT(own(*settings, "VobbinSettings"), IsEmpty()) << "the reloaded page gets no answer of the dead one";
}

}  // namespace
}  // namespace vobbin::test
