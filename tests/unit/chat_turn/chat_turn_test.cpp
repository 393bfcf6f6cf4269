// The chat turn through a fake HTTP session and the hand-pumped main queue.
#include <cctype>
#include <filesystem>

#include "chat_turn/turn_fixture.h"
#include "common/timeutil.h"

namespace vobbin::chat {
namespace {

using History = std::vector<ChatHistoryEntry>;

// Splits a turn in two so that a test can answer the request in between: send() starts it,
// http->respond() or http->fail() answers it, and finish() pumps the main queue and hands back the
// result. Together they pin down that a completion arrives through the main queue.
class ChatTurnTest : public TurnTest {
 protected:
  // Starts a turn; the completion must not have run yet.
  Capture send(const std::string& message, History history = {}, bool awaitingNickname = false,
               std::optional<std::string> liveActivity = std::nullopt,
               std::optional<std::string> phaseLabel = std::nullopt,
               std::optional<std::string> reminderContext = std::nullopt) {
    Capture capture;
    client().sendChat(std::move(history), message, std::move(liveActivity), std::move(phaseLabel), awaitingNickname,
                      std::move(reminderContext), capture.completion());
    EXPECT_EQ(capture.count(), 0u) << "completed from within sendChat";
    return capture;
  }
  // Pumps the main queue; exactly one completion must have come.
  const Json& finish(const Capture& capture) {
    // A count of zero here shows that neither an early failure inside sendChat nor the arrival of
    // the HTTP answer runs the completion on the spot; both have to queue it.
    EXPECT_EQ(capture.count(), 0u) << "completed before the main queue was pumped";
    // The second run gives a duplicate completion another chance to arrive, so that the count of
    // one below means exactly one.
    main.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(capture.count(), 1u);
    // The reference points into the capture's results, so the capture has to outlive its use.
    return capture.results->back();
  }
  // Even indexes are the user's, odd ones the assistant's. alternating(49, "c") gives c0 to c48
  // and ends with the user, so an assistant item can follow without breaking the alternation.
  static History alternating(int n, const std::string& prefix) {
    History history;
    for (int i = 0; i < n; ++i) {
      history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", prefix + std::to_string(i)}});
    }
    return history;
  }
};

// Follows one turn through its stages: the text is trimmed, nickname and likes are learnt, the
// prompt is built and sent, the directives are cut out of the answer, and the turn is stored when
// the main queue runs. Checks placed before http->respond() prove what happens without an answer.
TEST_F(ChatTurnTest, ASuccessfulTurnLearnsAsksStripsDirectivesAndStoresTheTurn) {
  giveKey();
  History history{{{"role", "user"}, {"content", "早"}}, {{"role", "assistant"}, {"content", "早呀"}}};
  // The message and the live activity are padded with blanks on purpose; the request below must
  // carry both trimmed.
  Capture capture = send("  以后叫我小鱼吧，我喜欢小猫  \n", history, false, std::string(" 在伸懒腰 "),
                         std::string("清晨"), std::string("提醒：15:30 喝水"));

  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].request.url, client().deployment().defaultBaseURL + "/v1/chat/completions");
  EXPECT_EQ(http->sent[0].request.header("Authorization"), "Bearer sk-file");
  Json sent = body();
  EXPECT_EQ(sent["model"], "deepseek-v4.1-flash-1017");
  EXPECT_EQ(sent["max_tokens"], 512);
  // The system prompt, two history items and the new message make four.
  ASSERT_EQ(sent["messages"].size(), 4u);
  EXPECT_EQ(sent["messages"][1], (Json{{"role", "user"}, {"content", "早"}}));
  EXPECT_EQ(sent["messages"][2], (Json{{"role", "assistant"}, {"content", "早呀"}}));
  EXPECT_EQ(sent["messages"][3], (Json{{"role", "user"}, {"content", "以后叫我小鱼吧，我喜欢小猫"}}));
  std::string prompt = systemPrompt();
  // rfind with position 0 can match only at the very start, so this reads as "starts with". What
  // the turn adds must follow the default prompt after a blank line.
  EXPECT_EQ(prompt.rfind(EvoLinkChatConfig::defaultSystemPrompt + "\n\n", 0), 0u);
  // A fragment that begins with a newline must start a line, and one that also ends with a newline
  // must fill it. The time 06:13 is the fixture's fixed clock seen in Shanghai.
  for (const char* line : {"对方希望你称呼 TA 为「小鱼」", "\n- 喜欢的事物：小猫\n", "\n- 当前电脑时间：06:13\n",
                           "\n- Vobbin此刻在桌面上的真实姿态与动作：在伸懒腰\n", "\n- 当前时段作息参考：清晨（",
                           "\n提醒：15:30 喝水"}) {
    EXPECT_NE(prompt.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(prompt.find(kRefusalLine), std::string::npos);
  // Learnt before the answer came.
  EXPECT_EQ(memory().loadUserProfile(), (UserProfile{"小鱼", true}));
  EXPECT_EQ(memory().loadUserMemories(50), (std::vector<Memory>{{"like", "小猫"}}));

  // Latency is taken from the monotonic clock: 0.25 s between request and answer becomes latencyMs
  // 250 below.
  monotonic += 0.25;
  // Cutting the directives out must also take the blank lines before them, leaving just the first
  // sentence. The title loses its 「」 brackets, the button text splits at the bar into the later
  // and done labels, and the command stays a string of JSON instead of being parsed.
  http->respond(0, 200,
                gatewayAnswer("好呀，我记住啦。\n\n\n[[REMINDER_TITLE:「喝水」]]\n[[REMINDER_BTNS:稍后|好的]]\n"
                              "[[REMINDER_BUBBLE:该喝水啦]]\n[[REMINDER_CMD:{\"at\":\"15:30\"}]]",
                              Json{{"reasoning_content", "想一想"}}));
  EXPECT_TRUE(memory().loadLocalChatHistory(100).empty()) << "stored only on the main queue";
  EXPECT_EQ(finish(capture), (Json{{"ok", true},
                                   {"reply", "好呀，我记住啦。"},
                                   {"model", "m-answered"},
                                   {"latencyMs", 250},
                                   {"reasoningContent", "想一想"},
                                   {"reminderTitle", "喝水"},
                                   {"reminderBubble", "该喝水啦"},
                                   {"reminderLaterLabel", "稍后"},
                                   {"reminderDoneLabel", "好的"},
                                   {"reminderCmd", "{\"at\":\"15:30\"}"},
                                   {"userNickname", "小鱼"}}));
  // What is stored is what was sent and shown: the trimmed message and the stripped reply, with
  // the reasoning beside it.
  EXPECT_EQ(memory().loadLocalChatHistory(100),
            (History{{{"role", "user"}, {"content", "以后叫我小鱼吧，我喜欢小猫"}},
                     {{"role", "assistant"}, {"content", "好呀，我记住啦。"}, {"reasoningContent", "想一想"}}}));
}

// With the directives removed nothing would be left to show, so the reply falls back to the raw
// text, trimmed at its ends. The directive values are still extracted into their own keys.
TEST_F(ChatTurnTest, AReplyOfOnlyDirectivesIsShownAndStoredRawWithItsKeys) {
  giveKey();
  Capture capture = send("提醒我喝水");
  const std::string raw = "[[REMINDER_TITLE:喝水]]\n[[REMINDER_BTNS:稍后|好的]]";
  http->respond(0, 200, gatewayAnswer("  " + raw + "\n"));
  const Json& result = finish(capture);
  EXPECT_EQ(result["reply"], raw);
  EXPECT_EQ(result["reminderTitle"], "喝水");
  EXPECT_EQ(result["reminderLaterLabel"], "稍后");
  EXPECT_EQ(result["reminderDoneLabel"], "好的");
  EXPECT_FALSE(result.contains("userNickname")) << "no nickname known";
  EXPECT_EQ(memory().loadLocalChatHistory(100).back().at("content"), raw);
}

TEST_F(ChatTurnTest, YesterdaysMoodIsResolvedByAnAnswerAndTodaysMoodIsKept) {
  giveKey();
  // 86,400,000 ms is one day, which puts the mood on kYesterday. A message that says how one feels
  // today then resolves it.
  memory().saveLocalTempMood("很累", millisecondsFromSeconds(wall) - 86'400'000);
  Capture capture = send("今天好多了，就是头疼");
  // The prompt still mentions the mood it resolved.
  EXPECT_NE(systemPrompt().find(std::string("- 对方昨天（") + kYesterday + "）曾提到临时心情或状态：「很累」（尚未问候）。"),
            std::string::npos);
  // A mood is kept as date, state and text joined by bars. The list holds a single entry, so
  // yesterday's mood is gone and 头疼 from the same message is open for today. The request is still
  // unanswered here, so none of this depends on its outcome.
  EXPECT_EQ(memory().loadUserMemories(50), (std::vector<Memory>{{"mood", std::string(kToday) + "|open|头疼"}}));
  http->fail(0, net::urlerror::kNetworkConnectionLost);
  EXPECT_EQ(finish(capture)["ok"], false);
}

// The same window of forty items decides what is sent and where a refusal is looked for, so a
// refusal outside it must not add the refusal line to the prompt.
TEST_F(ChatTurnTest, OnlyTheLastFortyHistoryItemsAreSentAndCheckedForARefusal) {
  giveKey();
  const std::string refusal = "这个话题我不能继续聊哦，换个轻松的吧。";
  History refusalBeyondForty;
  for (int i = 0; i < 50; ++i) refusalBeyondForty.push_back({{"role", "user"}, {"content", "u" + std::to_string(i)}});
  // Of 50 items the last forty begin at index 10, so a refusal at index 5 falls outside the
  // window.
  refusalBeyondForty[5] = {{"role", "assistant"}, {"content", refusal}};
  History refusalLast = alternating(49, "c");
  refusalLast.push_back({{"role", "assistant"}, {"content", refusal}});
  // This makes 51 items, so the window begins at c11. The item without content is dropped after
  // the window is cut, which leaves 39. It still counts as the last assistant item and so hides
  // the refusal just before it.
  History withoutContent = refusalLast;
  withoutContent.push_back({{"role", "assistant"}});
  // 45 stored turns, the last answer a refusal.
  for (int i = 0; i < 45; ++i) {
    // The 45 turns give 90 messages, s0 to s89, with the refusal in place of s89. The last forty
    // therefore begin at s50.
    memory().appendLocalChatTurn("s" + std::to_string(2 * i), i == 44 ? refusal : "s" + std::to_string(2 * i + 1));
  }
  struct Row {
    std::string name;
    History history;  // the caller's; empty: the stored history
    size_t sentItems;
    std::string firstSent;
    bool refused;
  } rows[] = {
      // First, before the turns of the other rows are stored.
      {"the stored history", {}, 40, "s50", true},
      {"a refusal ten items before the last forty", refusalBeyondForty, 40, "u10", false},
      {"a refusal as the last item", refusalLast, 40, "c10", true},
      // The item without content still takes a place of the forty.
      {"a last assistant item without content", withoutContent, 39, "c11", false},
  };
  // The list of sent requests is not cleared between rows, so the row number is also the index of
  // its request.
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(rows[r].name);
    Capture capture = send("为什么", rows[r].history);
    Json messages = body(r)["messages"];
    // The two extra messages are the system prompt in front and the new message at the end.
    EXPECT_EQ(messages.size(), rows[r].sentItems + 2);
    EXPECT_EQ(messages[1]["content"], rows[r].firstSent);
    EXPECT_EQ(systemPrompt(r).find(kRefusalLine) != std::string::npos, rows[r].refused);
    http->respond(r, 200, gatewayAnswer("好"));
    finish(capture);
  }
}

// No key is given, yet the turn succeeds, because the cloud session decides the way. Of the local
// learning just the nickname happens here: the like is not stored, and the caller's history and
// reminder context stay out of the request.
TEST_F(ChatTurnTest, WithACloudSessionTheCloudWayIsTakenWithoutAKey) {
  signIn();
  Capture capture = send("以后叫我小鱼吧，我喜欢小猫", {{{"role", "user"}, {"content", "早"}}}, false, std::nullopt,
                         std::nullopt, std::string("提醒：喝水"));
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].request.url, client().deployment().cloudBaseURL + "/api/chat/reply");
  Json sent = body();
  EXPECT_EQ(sent["userNickname"], "小鱼") << "the nickname is learnt before the cloud is asked";
  EXPECT_FALSE(sent.contains("history"));
  EXPECT_EQ(sent.dump().find("喝水"), std::string::npos) << "no reminder context goes to the cloud";
  http->respond(0, 200, R"({"reply":"好的小鱼"})");
  EXPECT_EQ(finish(capture), (Json{{"ok", true}, {"reply", "好的小鱼"}, {"userNickname", "小鱼"}}));
  EXPECT_EQ(memory().loadUserProfile().nickname, "小鱼");
  EXPECT_TRUE(memory().loadUserMemories(50).empty()) << "the cloud keeps the conversation";
  EXPECT_TRUE(memory().loadLocalChatHistory(100).empty());
}

// Completing does not need the client but storing does, so the reply still reaches the caller
// while the local history stays empty.
TEST_F(ChatTurnTest, AClientGoneBeforeTheAnswerStoresNothingButStillCompletes) {
  giveKey();
  Capture capture = send("你在干嘛");
  resetClient();
  http->respond(0, 200, gatewayAnswer("陪着你呀"));
  EXPECT_EQ(finish(capture)["reply"], "陪着你呀");
  EXPECT_TRUE(memory().loadLocalChatHistory(100).empty());
}

TEST_F(ChatTurnTest, TheHostsMemoryOperationsUseTheClientsClockAndZone) {
  // Yesterday in the client's zone (Shanghai); in UTC it would still be today.
  memory().saveLocalTempMood("很累", millisecondsFromSeconds(wall) - 86'400'000);
  EXPECT_TRUE(client().appendLocalChatTurn("早", "早呀"));
  std::vector<Json> opening = client().prepareLocalOpenChatHistory(false);
  // Three rows: the two of the appended turn and the check-in about yesterday's mood.
  ASSERT_EQ(opening.size(), 3u);
  EXPECT_EQ(opening.back(), (Json{{"role", "assistant"},
                                  {"content", "hello，你来啦，昨天你说很累，今天感觉有没有好点呀？"},
                                  {"queued", false}}));
  EXPECT_TRUE(client().enqueueLocalSleepMessage("晚安").ok);
  // Four rows: the turn's two, the check-in kept from the first opening and the sleep message.
  // Asking again would make five.
  EXPECT_EQ(client().prepareLocalOpenChatHistory(true).size(), 4u) << "no second check-in";
  client().markAskedNickname();
  EXPECT_EQ(client().loadUserProfile(), (UserProfile{"", true}));
  client().clearLocalChatHistory();
  // The same call gave four rows before, so clearing the history also takes the waiting sleep
  // message with it.
  EXPECT_TRUE(client().prepareLocalOpenChatHistory(true).empty());
}

// Every failure: its result, what stays stored, and one completion on the main queue.
struct FailureRow {
  std::string name;
  // NoKey leaves the fixture as it is. KeyFileThinkingOn gives the key and then turns
  // thinkingDisabled off, so that the reasoning in the history reaches the encoder.
  enum Setup { KeyFile, NoKey, KeychainDenied, KeyFileThinkingOn } setup;
  std::string message;
  std::vector<ChatHistoryEntry> history;
  std::function<void(FakeHttpSession&)> answer;  // empty: nothing may be sent
  Json expected;
  bool learns;  // the memory and mood of the message are stored
};

// GoogleTest finds this overload through the namespace of FailureRow and prints the row's name
// instead of its raw bytes.
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

// Carries a nickname, a like and a mood; the second text lacks the nickname. The test compares a
// row's message with this constant to know whether a nickname must have been stored.
const std::string kTeaching = "以后叫我小鱼吧，我喜欢小猫，今天好累";
const std::string kTeachingNoName = "我喜欢小猫，今天好累";

// Rows without an answer fail before anything is sent and learn neither likes nor moods, though a
// nickname is learnt even without a key. Key and encoding failures report userNickname even when
// it is empty; failures after sending leave it out when none is known.
std::vector<FailureRow> failureRows() {
  using R = FailureRow;
  return {
      {"empty message", R::KeyFile, " \n\u3000 ", {}, {}, Json{{"ok", false}, {"error", "先输入想跟Vobbin说的话吧。"}}, false},
      {"no key anywhere, nickname learnt", R::NoKey, kTeaching, {}, {},
       Json{{"ok", false}, {"code", "missing_key"}, {"userNickname", "小鱼"}, {"error", kMissingKeyText}}, false},
      {"no key, no nickname", R::NoKey, "你好", {}, {},
       Json{{"ok", false}, {"code", "missing_key"}, {"userNickname", ""}, {"error", kMissingKeyText}}, false},
      {"keychain refused", R::KeychainDenied, kTeachingNoName, {}, {},
       Json{{"ok", false}, {"code", "keychain_error"}, {"userNickname", ""}, {"error", kKeychainDeniedText}}, false},
      // Reasoning goes out unchanged when thinking is on; bytes that are not UTF-8 cannot be encoded.
      {"body that cannot be encoded", R::KeyFileThinkingOn, "你好",
       {{{"role", "assistant"}, {"content", "好"}, {"reasoningContent", "\xff"}}}, {},
       Json{{"ok", false}, {"userNickname", ""}, {"error", "消息编码失败，请重试。"}}, false},
      {"timeout", R::KeyFile, kTeaching, {}, [](FakeHttpSession& http) { http.fail(0, net::urlerror::kTimedOut); },
       Json{{"ok", false}, {"error", "EvoLink 请求超时，请稍后再试。"}, {"userNickname", "小鱼"}}, true},
      {"transport failure, no nickname known", R::KeyFile, kTeachingNoName, {},
       [](FakeHttpSession& http) { http.fail(0, net::urlerror::kNetworkConnectionLost); },
       Json{{"ok", false}, {"error", "连不上 EvoLink，请检查网络和接口地址。"}}, true},
      {"HTTP 401", R::KeyFile, kTeaching, {},
       [](FakeHttpSession& http) { http.respond(0, 401, R"({"error":{"message":"bad key"}})"); },
       Json{{"ok", false},
            {"status", 401},
            {"error", "EvoLink API Key 无效或已失效，请在「设置 → AI 聊天」中重新核对。"},
            {"userNickname", "小鱼"}},
       true},
      {"not JSON", R::KeyFile, kTeachingNoName, {}, [](FakeHttpSession& http) { http.respond(0, 200, "<html>"); },
       Json{{"ok", false}, {"status", 200}, {"error", "收到的响应格式异常，请稍后再试。"}}, true},
  };
}

class ChatTurnFailureTest : public ChatTurnTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ChatTurnFailureTest, ReportsTheFailureAndStoresNoTurn) {
  const FailureRow& row = GetParam();
  if (row.setup == FailureRow::KeyFile || row.setup == FailureRow::KeyFileThinkingOn) giveKey();
  if (row.setup == FailureRow::KeyFileThinkingOn) {
    ASSERT_TRUE(client().saveConfig(Json{{"thinkingDisabled", false}}).ok());
  }
  if (row.setup == FailureRow::KeychainDenied) denyKeychain();

  Capture capture = send(row.message, row.history);
  if (row.answer) {
    ASSERT_EQ(http->sent.size(), 1u);
    row.answer(*http);
  } else {
    EXPECT_TRUE(http->sent.empty());
  }
  EXPECT_EQ(finish(capture), row.expected);

  // The branch is chosen by the row's name, so renaming the row means changing this text too. Its
  // message includes an ideographic space, which counts as blank.
  if (row.name == "empty message") {
    EXPECT_FALSE(std::filesystem::exists(dir.file(kMemoryDatabaseName))) << "nothing is read or stored";
    EXPECT_FALSE(std::filesystem::exists(dir.file(kUserProfileName)));
    return;
  }
  EXPECT_TRUE(memory().loadLocalChatHistory(100).empty());
  // Stays empty for rows that learn nothing. The like stands before the mood because the stored
  // list is sorted before it is compared.
  std::vector<Memory> learnt;
  if (row.learns) learnt = {{"like", "小猫"}, {"mood", std::string(kToday) + "|open|很累"}};
  EXPECT_EQ(sorted(memory().loadUserMemories(50)), learnt);
  EXPECT_EQ(memory().loadUserProfile().nickname, row.message == kTeaching ? "小鱼" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, ChatTurnFailureTest, ::testing::ValuesIn(failureRows()),
                         [](const ::testing::TestParamInfo<FailureRow>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique: "HTTP 401" becomes HTTP_401. The cast
                           // matters because isalnum is undefined for negative char values.
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace vobbin::chat
