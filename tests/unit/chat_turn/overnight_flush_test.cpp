// The overnight flush through a fake HTTP session and the hand-pumped main queue.
#include "chat_turn/turn_fixture.h"
#include "common/text.h"

namespace vobbin::chat {
namespace {

// Each test goes through the same order: queue() fills the database, flush() starts the request,
// http->respond or http->fail answers it, finish() pumps the main queue and returns the result.
// The emptiness checks in flush() and finish() prove between them that neither the call nor the
// HTTP answer runs the completion directly.
class FlushTest : public TurnTest {
 protected:
  struct Outcome {
    // Shared with the completion lambda, so the vector lives as long as either holder. A vector
    // instead of one bool lets a repeated completion show up as a size of 2.
    std::shared_ptr<std::vector<bool>> results = std::make_shared<std::vector<bool>>();
  };
  // Starts a flush; the completion must not have run yet.
  Outcome flush(std::optional<std::string> liveActivity = std::nullopt) {
    Outcome outcome;
    client().flushLocalSleepQueue(std::move(liveActivity), std::string("早晨"),
                                  [r = outcome.results](bool ok) { r->push_back(ok); });
    EXPECT_TRUE(outcome.results->empty()) << "completed from within the call";
    return outcome;
  }
  // Pumps the main queue; exactly one completion must have come.
  bool finish(const Outcome& outcome) {
    EXPECT_TRUE(outcome.results->empty()) << "completed before the main queue was pumped";
    main.runUntilIdle();
    // The second pass lets a stray late completion arrive before the count is taken.
    main.runUntilIdle();
    EXPECT_EQ(outcome.results->size(), 1u);
    // EXPECT_EQ does not stop the function, so front() is guarded against an empty vector; no
    // completion then counts as false.
    return !outcome.results->empty() && outcome.results->front();
  }
  std::vector<std::string> queue(std::initializer_list<std::string> texts) {
    std::vector<std::string> ids;
    for (const auto& text : texts) ids.push_back(memory().enqueueLocalSleepMessage(text).id);
    return ids;
  }
  // Reads through a newly built MemoryDatabase on each call, so it shows what is stored and not
  // what the client holds in memory.
  std::vector<std::string> queuedTexts() const {
    std::vector<std::string> texts;
    for (const auto& message : memory().loadLocalSleepQueue()) texts.push_back(message.content);
    return texts;
  }
  static ChatHistoryEntry item(const std::string& role, const std::string& content) {
    return {{"role", role}, {"content", content}};
  }
};

TEST_F(FlushTest, AnswersTheQueueInOneRequestStoresItAndEmptiesIt) {
  giveKey();
  memory().appendLocalChatTurn("晚安", "晚安呀");
  queue({"a", "b", "c"});
  Outcome outcome = flush(std::string("刚睡醒"));
  ASSERT_EQ(http->sent.size(), 1u);
  Json sent = body();
  EXPECT_EQ(sent["max_tokens"], 900);
  // Four messages: the system prompt, the earlier user and assistant pair, and one user message
  // that carries all three queued texts.
  ASSERT_EQ(sent["messages"].size(), 4u);
  EXPECT_EQ(sent["messages"][1], (Json{{"role", "user"}, {"content", "晚安"}}));
  EXPECT_EQ(sent["messages"][2], (Json{{"role", "assistant"}, {"content", "晚安呀"}}));
  EXPECT_EQ(userText(),
            "以下是对方在你睡觉期间发来的 3 条留言，请你按顺序用 1. 2. 3. 逐条简短自然地合并回复：\n1. a\n2. b\n3. c");
  EXPECT_NE(systemPrompt().find("\n- Vobbin此刻在桌面上的真实姿态与动作：刚睡醒\n"), std::string::npos);

  // Left while the request is under way: waits for the next flush.
  queue({"d"});
  // Stored as it came: directives are not read here.
  const std::string reply = "1. 好\n2. 好\n3. 好 [[REMINDER_TITLE:喝水]]";
  http->respond(0, 200, gatewayAnswer(reply));
  EXPECT_EQ(queuedTexts().size(), 4u) << "stored only on the main queue";
  EXPECT_TRUE(finish(outcome));
  std::vector<ChatHistoryEntry> history = memory().loadLocalChatHistory(100);
  // The batch is fixed when the request goes out: "d" came later, so it is neither in the history
  // nor removed from the queue. The queued texts become separate user entries, followed by the
  // single reply.
  EXPECT_EQ(history, (std::vector<ChatHistoryEntry>{item("user", "晚安"), item("assistant", "晚安呀"), item("user", "a"),
                                                    item("user", "b"), item("user", "c"), item("assistant", reply)}));
  EXPECT_EQ(queuedTexts(), std::vector<std::string>{"d"});
}

TEST_F(FlushTest, OneMessageIsSentBareAndALongBatchIsCutInTheRequestOnly) {
  giveKey();
  queue({"只有一条"});
  Outcome one = flush();
  // A single message goes out without the introduction and the numbering that a batch gets.
  EXPECT_EQ(userText(0), "只有一条");
  http->respond(0, 200, gatewayAnswer("好"));
  EXPECT_TRUE(finish(one));

  std::string longText;
  for (int i = 0; i < 1400; ++i) longText += "猫";
  queue({longText, longText, longText});
  Outcome three = flush();
  // Three texts of 1400 characters make 4200 before the introduction and numbering are added, so
  // the request text is cut to 4000 graphemes.
  EXPECT_EQ(graphemeCount(userText(1)), 4000u);
  http->respond(1, 200, gatewayAnswer("好"));
  EXPECT_TRUE(finish(three));
  EXPECT_TRUE(queuedTexts().empty());
  std::vector<ChatHistoryEntry> history = memory().loadLocalChatHistory(100);
  // Entries 0 and 1 are the first exchange, 2 to 4 the long messages and 5 the reply. Entry 4
  // matters most: the cut falls inside the third text, yet the history holds it whole.
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[2].at("content"), longText);
  EXPECT_EQ(history[4].at("content"), longText);
}

TEST_F(FlushTest, LearnsFromEachMessageInQueueOrderBeforeTheRequestEvenWhenItFails) {
  giveKey();
  // No nickname known: a bare name counts; once one is known, a later bare name does not.
  queue({"小鱼", "阿花", "我喜欢小猫", "今天好累", "我头疼"});
  Outcome outcome = flush();
  // Checked before any answer is given, so the learning happened within the flush call. The prompt
  // of this same request already uses the results, which means the messages are read before the
  // prompt is built.
  EXPECT_EQ(memory().loadUserProfile(), (UserProfile{"小鱼", true}));
  EXPECT_NE(systemPrompt().find("对方希望你称呼 TA 为「小鱼」"), std::string::npos);
  EXPECT_NE(systemPrompt().find("\n- 喜欢的事物：小猫\n"), std::string::npos);
  // The later mood of the day replaced the earlier one.
  EXPECT_EQ(sorted(memory().loadUserMemories(50)),
            (std::vector<Memory>{{"like", "小猫"}, {"mood", std::string(kToday) + "|open|头疼"}}));
  http->respond(0, 500, "{}");
  EXPECT_FALSE(finish(outcome));
  // The failed request leaves all five messages queued but does not undo what was learned from
  // them.
  EXPECT_EQ(queuedTexts().size(), 5u);
  EXPECT_EQ(memory().loadUserProfile().nickname, "小鱼");
}

TEST_F(FlushTest, AFailedStoreKeepsTheQueueAndALaterFlushAnswersTheSameMessages) {
  giveKey();
  queue({"a", "b"});
  Outcome first = flush();
  {
    // The lock has to last through finish(), because the reply is stored while the main queue is
    // pumped. The answer itself is a good 200, so the false result comes from the failed write
    // alone. Leaving the block rolls the lock back and frees the database for the reads and the
    // second flush.
    WriteLock lock(dir.file(kMemoryDatabaseName));
    ASSERT_TRUE(lock.locked());
    http->respond(0, 200, gatewayAnswer("好"));
    EXPECT_FALSE(finish(first));
  }
  EXPECT_EQ(queuedTexts(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(memory().loadLocalChatHistory(100).empty());

  Outcome second = flush();
  EXPECT_EQ(userText(1), userText(0));
  http->respond(1, 200, gatewayAnswer("好"));
  EXPECT_TRUE(finish(second));
  EXPECT_TRUE(queuedTexts().empty());
  // "a", "b" and one reply: the failed attempt left no partial entries behind.
  EXPECT_EQ(memory().loadLocalChatHistory(100).size(), 3u);
}

TEST_F(FlushTest, ASecondFlushWhileOneIsUnderWayIsRefused) {
  giveKey();
  queue({"a"});
  Outcome first = flush();
  Outcome second = flush();
  EXPECT_EQ(http->sent.size(), 1u);
  // The refused flush is finished before the first is answered. Answering earlier would let this
  // pump complete both, and finish(first) would then fail its check that nothing has completed
  // yet.
  EXPECT_FALSE(finish(second));
  http->respond(0, 200, gatewayAnswer("好"));
  EXPECT_TRUE(finish(first));
  EXPECT_EQ(memory().loadLocalChatHistory(100).size(), 2u) << "answered and stored once";
}

// Each failure: false, the queue as it was, no history, one completion on the main queue.
TEST_F(FlushTest, EveryFailureKeepsTheQueue) {
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::function<void()> answer;  // empty: nothing may be sent
  } rows[] = {
      {"cloud session", [&] { giveKey(); signIn(); }, {}},
      {"no key", [] {}, {}},
      {"keychain refused", [&] { denyKeychain(); }, {}},
      {"HTTP error", [&] { giveKey(); }, [&] { http->respond(0, 401, "{}"); }},
      {"transport failure", [&] { giveKey(); }, [&] { http->fail(0, net::urlerror::kTimedOut); }},
      {"not JSON", [&] { giveKey(); }, [&] { http->respond(0, 200, "<html>"); }},
      {"client gone", [&] { giveKey(); },
       [&] {
         // The client is reset while its request is open. The late answer, though a valid 200,
         // must not be stored, and the completion must still come, with false.
         resetClient();
         http->respond(0, 200, gatewayAnswer("好"));
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir fresh;
    // After the swap `fresh` holds the fixture's own directory, which the swap at the end of the
    // loop body puts back. The setup must run after this one, since giveKey() writes the key file
    // into `dir`.
    dir.swap(fresh);  // a fresh data directory per row
    resetClient();
    // Cleared so that index 0 is this row's request; the keychain answers go too, or one row's
    // denial would carry over to the next.
    http->sent.clear();
    secrets.answers.clear();
    row.setup();
    queue({"a", "b"});
    Outcome outcome = flush();
    if (row.answer) {
      ASSERT_EQ(http->sent.size(), 1u);
      row.answer();
    } else {
      EXPECT_TRUE(http->sent.empty());
    }
    EXPECT_FALSE(finish(outcome));
    EXPECT_EQ(queuedTexts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(memory().loadLocalChatHistory(100).empty());
    dir.swap(fresh);
  }
}

// The key is present, so the empty queue alone is what stops the request. The completion still
// comes once, with false.
TEST_F(FlushTest, AnEmptyQueueSendsNothing) {
  giveKey();
  Outcome outcome = flush();
  EXPECT_TRUE(http->sent.empty());
  EXPECT_FALSE(finish(outcome));
}

}  // namespace
}  // namespace vobbin::chat
