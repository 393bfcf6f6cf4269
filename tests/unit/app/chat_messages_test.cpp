/*
 * Runs the chat page's messages through the started application: turns, activation, history and
 * nickname commands. A chatSend is checked, may first ask the pet page for its live activity, and
 * then becomes a sendChat or sendSleepMessage call that waits in the log until the test answers
 * it. Replies are read from what the chat view was sent. The page generation ties these steps
 * together: a reload between a question and its answer makes the answer void.
 */
#include <gmock/gmock.h>

#include "unit/app/pages_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Must equal the text the chat code evaluates in the pet page, letter for letter: queries() and
// answerQuery() find the query by it.
const char* const kLiveActivityScript = "window.__vobbin?.liveActivity?.() ?? null";

class ChatTest : public PagesTest {
 protected:
  void send(Json extra = Json::object()) {
    Json body = {{"type", "chatSend"}, {"message", "你好"}, {"requestId", 1}};
    body.update(extra);
    fromChat(body);
  }
  std::vector<Json> replies() { return ofType(*chat, "VobbinChat", "chatReply"); }
  // The live-activity queries waiting in the pet page.
  size_t queries() {
    // Goes by the script text alone, so an answered entry still counts until the test clears
    // asyncCalls.
    size_t n = 0;
    for (const auto& call : pet().asyncCalls) n += call.first == kLiveActivityScript;
    return n;
  }
  // Answers the oldest query that still has its completion. The entry is emptied before the call,
  // so no query is answered twice, and the loop is left at once because the completion may add to
  // asyncCalls and invalidate the iteration.
  void answerQuery(const platform::ScriptResult& result) {
    for (auto& call : pet().asyncCalls) {
      if (call.first == kLiveActivityScript && call.second) {
        auto completion = std::move(call.second);
        call.second = nullptr;
        completion(result);
        return;
      }
    }
    ADD_FAILURE() << "no query waits";
  }
};

platform::ScriptResult valueResult(Json value) {
  platform::ScriptResult result;
  result.value = std::move(value);
  return result;
}

TEST_F(ChatTest, ReadyBootsThePage) {
  start();
  const int64_t generation = delegate->chat().chatPageGeneration();
  fromChat({{"type", "chatReady"}});
  EXPECT_EQ(delegate->chat().chatPageGeneration(), generation + 1);
  EXPECT_THAT(own(*chat, "VobbinChat"),
              ElementsAre(Json{{"type", "remindersState"}, {"items", Json::array()}},
                          Json{{"type", "chatOpen"}, {"side", "right"}}, Json{{"type", "chatFocus"}}));
}

// A turn needs a text message and a whole requestId above zero; 1.5, "1" and true are not
// converted. A refused turn reaches neither a service nor the pet page.
TEST_F(ChatTest, MalformedTurnsGetNoReplyAtAll) {
  start();
  const Json changes[] = {
      {{"requestId", 0}},   {{"requestId", -1}},          {{"requestId", 1.5}},
      {{"requestId", "1"}}, {{"requestId", nullptr}},     {{"message", 5}},
      {{"message", nullptr}}, {{"requestId", true}},
  };
  for (const auto& change : changes) send(change);
  fromChat({{"type", "chatSend"}, {"message", "x"}});
  fromChat({{"type", "chatSend"}, {"requestId", 3}});
  EXPECT_TRUE(log->pending.empty());
  EXPECT_EQ(queries(), 0u);
  EXPECT_THAT(own(*chat, "VobbinChat"), IsEmpty());
}

// Either flag alone is enough, and only a Boolean true counts: the text "true" and the number 1
// leave the turn on the ordinary road. The pet page is not ready here, so a turn goes out at once
// instead of waiting for a live-activity query.
TEST_F(ChatTest, TheNightLockOrASleepMessageTakesTheSleepRoad) {
  start(false, {}, /*petReady=*/false);
  struct Case {
    Json nightLocked;
    Json sleepMessage;
    bool sleepRoad;
  };
  const Case cases[] = {
      {true, false, true},  {false, true, true},     {true, nullptr, true},
      {false, false, false}, {"true", "true", false}, {nullptr, 1, false},
  };
  for (const auto& c : cases) {
    log->pending.clear();
    petStatus({{"nightLocked", c.nightLocked}, {"liveActivity", "idle"}});
    send({{"sleepMessage", c.sleepMessage}, {"message", " 晚安 "}});
    EXPECT_EQ(log->waiting("sendSleepMessage").size(), c.sleepRoad ? 1u : 0u) << c.nightLocked << c.sleepMessage;
    EXPECT_EQ(log->waiting("sendChat").size(), c.sleepRoad ? 0u : 1u);
    if (c.sleepRoad) {
      EXPECT_EQ(log->waiting("sendSleepMessage")[0]["message"], " 晚安 ") << "passed as sent";
    }
  }
}

// The cut to forty comes before unreadable entries are dropped. Of the 55, numbers 15 to 54
// remain; 50 has no content, which leaves 39 and does not bring 14 back. Numbers 15 to 49 fill
// positions 0 to 34, so 51 lands at 35 and 54 at 38.
TEST_F(ChatTest, HistoryKeepsTheLastFortyReadableEntries) {
  start(false, {}, false);
  Json history = Json::array();
  for (int i = 0; i < 55; ++i) history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
  history[50] = Json::object({{"role", "user"}});  // no content: left out
  history[51]["reasoningContent"] = 5;  // not text: member left out
  history[53]["reasoningContent"] = "想一想";
  history[54]["extra"] = true;
  send({{"history", history}});
  ASSERT_EQ(log->waiting("sendChat").size(), 1u);
  const Json passed = log->waiting("sendChat")[0]["history"];
  ASSERT_EQ(passed.size(), 39u);
  EXPECT_EQ(passed[0], (Json{{"role", "assistant"}, {"content", "15"}}));
  EXPECT_EQ(passed[35], (Json{{"role", "assistant"}, {"content", "51"}}));
  EXPECT_EQ(passed[37], (Json{{"role", "assistant"}, {"content", "53"}, {"reasoningContent", "想一想"}}));
  EXPECT_EQ(passed[38], (Json{{"role", "user"}, {"content", "54"}}));

  // An entry that is no object empties the whole history, unlike an object without content, which
  // is left out alone. The turn still goes out, with an empty list.
  for (const Json& odd : {Json::array({Json{{"role", "user"}, {"content", "a"}}, Json(3)}), Json("x"),
                          Json{{"role", "user"}, {"content", "a"}}}) {
    log->pending.clear();
    send({{"history", odd}});
    EXPECT_EQ(log->waiting("sendChat")[0]["history"], Json::array()) << odd.dump();
  }
}

// The first turn has its options in the right types, the second in wrong ones. Wrong text members
// are left out of the call, while awaitingNickname is sent either way and falls back to false.
// requestId is not passed on; it returns on the reply.
TEST_F(ChatTest, StatusMembersAndOptionsReachTheTurn) {
  start(false, {}, false);
  petStatus({{"liveActivity", "正在发呆"}, {"phase", {{"label", "午后"}}}});
  send({{"requestId", 7}, {"awaitingNickname", true}, {"reminderContext", "今天 15:00 喝水"}});
  petStatus({{"liveActivity", 3}, {"phase", "午后"}});
  send({{"awaitingNickname", "yes"}, {"reminderContext", 1}});
  EXPECT_THAT(log->waiting("sendChat"),
              ElementsAre(Json{{"history", Json::array()},
                               {"message", "你好"},
                               {"awaitingNickname", true},
                               {"liveActivity", "正在发呆"},
                               {"phaseLabel", "午后"},
                               {"reminderContext", "今天 15:00 喝水"}},
                          Json{{"history", Json::array()}, {"message", "你好"}, {"awaitingNickname", false}}));
}

// A usable answer is text with something left after trimming, U+3000 counted as a space. Anything
// else, or silence, falls back to the liveActivity of the last status.
TEST_F(ChatTest, TheReadyPetPageIsAskedForItsLiveActivity) {
  start();
  struct Case {
    const char* name;
    std::optional<platform::ScriptResult> answer;  // none: no answer within the wait
    std::optional<std::string> used;
  };
  platform::ScriptResult error;
  error.error = "TypeError";
  const Case cases[] = {
      {"a word between spaces", valueResult(" \n 在写代码\t "), "在写代码"},
      {"only spaces", valueResult(" \n\u3000 "), "发呆"},
      {"null", valueResult(nullptr), "发呆"},
      {"a number", valueResult(42), "发呆"},
      {"an object", valueResult(Json{{"a", 1}}), "发呆"},
      {"an error", error, "发呆"},
      {"no answer in time", std::nullopt, "发呆"},
  };
  petStatus({{"liveActivity", "发呆"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->pending.clear();
    pet().asyncCalls.clear();
    send();
    ASSERT_EQ(queries(), 1u);
    EXPECT_TRUE(log->waiting("sendChat").empty()) << "the turn waits for the page";
    if (c.answer) {
      answerQuery(*c.answer);
    } else {
      // The wait is one second: nothing at 0.99 s, the fallback by 1.01 s.
      platform.mainQueue().advance(0.99);
      EXPECT_TRUE(log->waiting("sendChat").empty());
      platform.mainQueue().advance(0.02);
    }
    ASSERT_EQ(log->waiting("sendChat").size(), 1u);
    EXPECT_EQ(readString(log->waiting("sendChat")[0], "liveActivity"), c.used);
    if (!c.answer) {
      answerQuery(valueResult("迟到的回答"));
      EXPECT_EQ(log->waiting("sendChat").size(), 1u) << "a late answer is ignored";
    }
    // Runs past the one-second limit, where a timer left over from an answered query would send
    // the turn again.
    platform.mainQueue().advance(2);
    EXPECT_EQ(log->waiting("sendChat").size(), 1u) << "an answered query leaves no wait behind";
  }
}

// chatReady raises the generation while the turn still waits, so the answer finds a newer page and
// no service is called.
TEST_F(ChatTest, AReloadWhileTheQueryRunsCancelsTheTurn) {
  start();
  send();
  fromChat({{"type", "chatReady"}});
  answerQuery(valueResult("跑步"));
  EXPECT_TRUE(log->waiting("sendChat").empty());
}

TEST_F(ChatTest, RepliesCarryTheRequestIdUnlessThePageReloaded) {
  start(false, {}, false);
  log->token = std::string(48, 'z');
  send({{"requestId", 41}});
  send({{"requestId", 42}});
  // The id in a reply is the one the page sent: 41 replaces the service's own "theirs".
  log->answer("sendChat", {{"ok", true}, {"reply", "喵"}, {"requestId", "theirs"}});
  log->answer("sendChat", {{"ok", false}, {"code", "update_required"}, {"error", "请更新"}});
  EXPECT_THAT(replies(),
              ElementsAre(Json{{"type", "chatReply"}, {"payload", {{"ok", true}, {"reply", "喵"}, {"requestId", 41}}}},
                          Json{{"type", "chatReply"},
                               {"payload", {{"ok", false}, {"code", "update_required"}, {"error", "请更新"}, {"requestId", 42}}}}));
  // update_required also starts an update check; the success before it starts none.
  EXPECT_THAT(log->updateChecks, ElementsAre(std::make_pair(log->token, false)));

  clearAll();
  petStatus({{"nightLocked", true}});
  send({{"requestId", 43}});
  // The night lock puts this turn on the sleep road despite its false flag, so two calls wait
  // there: one is answered before the reload, one after.
  send({{"requestId", 44}, {"sleepMessage", false}});
  log->answer("sendSleepMessage", {{"ok", true}, {"queued", true}});
  fromChat({{"type", "chatReady"}});
  log->answer("sendSleepMessage", {{"ok", true}, {"queued", true}});
  ASSERT_EQ(replies().size(), 1u) << "the answer owed to the old page is dropped";
  EXPECT_EQ(replies()[0]["payload"]["requestId"], 43);
  // A crash of the content process counts as a reload: 45 belongs to the page after this crash and
  // is voided by the next.
  chat->terminateContentProcess();
  send({{"requestId", 45}});
  chat->terminateContentProcess();
  log->answer("sendSleepMessage", {{"ok", true}});
  EXPECT_EQ(replies().size(), 1u);
}

// A null code starts nothing. INVITE and LATE both wait: INVITE is answered while its page is
// still there, LATE only after chatReady, so LATE brings neither a result nor an update check.
TEST_F(ChatTest, ActivationFromTheChatPage) {
  start();
  fromChat({{"type", "chatActivate"}, {"code", nullptr}});
  EXPECT_TRUE(log->pending.empty());
  fromChat({{"type", "chatActivate"}, {"code", "INVITE"}});
  fromChat({{"type", "chatActivate"}, {"code", "LATE"}});
  log->cloudSession = true;
  log->answer("activateCloudAccount", {{"ok", true}, {"cloudActivated", true}});
  EXPECT_THAT(ofType(*chat, "VobbinChat", "chatActivateResult"),
              ElementsAre(Json{{"type", "chatActivateResult"}, {"payload", {{"ok", true}, {"cloudActivated", true}}}}));
  EXPECT_EQ(log->updateChecks.size(), 1u);
  fromChat({{"type", "chatReady"}});
  log->answer("activateCloudAccount", {{"ok", true}});
  EXPECT_EQ(ofType(*chat, "VobbinChat", "chatActivateResult").size(), 1u);
  EXPECT_EQ(log->updateChecks.size(), 1u);
}

// Clearing and the nickname mark go to the local and the cloud side alike. A local turn needs more
// than white space in both texts, U+3000 included, yet they are handed on untrimmed.
TEST_F(ChatTest, HistoryAndNicknameCommands) {
  start();
  fromChat({{"type", "chatClear"}});
  fromChat({{"type", "chatAskedNickname"}});
  fromChat({{"type", "chatAppendLocalTurn"}, {"userMessage", " 提醒我喝水 "}, {"assistantReply", "好的\n"}});
  fromChat({{"type", "chatAppendLocalTurn"}, {"userMessage", "a"}, {"assistantReply", "\n"}});
  fromChat({{"type", "chatAppendLocalTurn"}, {"userMessage", "\u3000"}, {"assistantReply", "b"}});
  fromChat({{"type", "chatAppendLocalTurn"}, {"userMessage", "a"}});
  EXPECT_EQ(log->chatCalls,
            (std::vector<std::pair<std::string, Json>>{{"clearLocalChatHistory", Json()},
                                                       {"clearCloudHistory", Json()},
                                                       {"markAskedNickname", Json()},
                                                       {"markCloudAskedNickname", Json()},
                                                       {"appendLocalChatTurn", Json{" 提醒我喝水 ", "好的\n"}}}));
  EXPECT_THAT(own(*chat, "VobbinChat"), IsEmpty());
}

}  // namespace
}  // namespace vobbin::test
