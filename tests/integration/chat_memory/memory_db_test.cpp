// The memory database on real SQLite files in temporary folders.
#include "chat/memory_db.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "support/temp_dir.h"
#include "support/repeat.h"

namespace vobbin {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDayMs = 86'400'000;
// 2024-05-01 12:00 in Shanghai.
constexpr int64_t kDay1Noon = 1714536000000;

using test::repeat;

using Row = std::vector<std::optional<std::string>>;

// Direct access to the file, independent of the code under test.
class RawDb {
 public:
  // sqlite3_open creates a missing file, which lets tests build a database by hand before the code
  // under test sees it. The result is not checked here; a failed open shows in the first exec or
  // rows call.
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Returns each column as text, with NULL as nullopt, so integers are compared as decimal strings
  // such as "1". A statement that cannot be prepared gives no rows, the same as an empty result.
  std::vector<Row> rows(const std::string& sql) {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row.push_back(std::nullopt);
        } else {
          // The length comes from SQLite and not from a terminator, so text with embedded zero
          // bytes arrives whole.
          row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                    static_cast<size_t>(sqlite3_column_bytes(st, c))));
        }
      }
      out.push_back(std::move(row));
    }
    // An unfinalized statement would make sqlite3_close refuse and leave the connection open.
    sqlite3_finalize(st);
    return out;
  }
  // The table must exist: without it rows() is empty and the indexing has nothing to read.
  int64_t count(const std::string& table) { return std::stoll(*rows("SELECT COUNT(*) FROM " + table)[0][0]); }

 private:
  sqlite3* db_ = nullptr;
};

// Each test gets its own temporary folder and a clock it moves by hand. MemoryDatabase objects
// from db() are checked through their own methods and through a second, raw connection to the same
// file.
class MemoryDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    chmod(folder_.path().c_str(), 0755);  // reachable by the unprivileged child of the read-only test
    // The folder is only named here, not created, so the database code has to make it; tests that
    // plant files first create it themselves.
    dir_ = folder_.file("data");
  }
  void TearDown() override {
    std::error_code ec;
    // A test may leave the folder without write permission, which would keep its contents from
    // being removed. The error code absorbs the case where the folder was never created.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  }

  MemoryDatabase db(std::string zone = "Asia/Shanghai") const {
    // The clock shares the time value with the fixture, so a later setNow also moves the time of
    // databases that already exist. It reports seconds, hence the division.
    auto now = now_;
    return MemoryDatabase(dir_, LocalClock{[now] { return static_cast<double>(*now) / 1000.0; }, std::move(zone)});
  }
  void setNow(int64_t ms) { *now_ = ms; }
  int64_t now() const { return *now_; }
  std::string dbPath() const { return dir_ + "/vobbin-memory.db"; }
  std::string profilePath() const { return dir_ + "/user-profile.json"; }
  // Returned as a temporary, so no RawDb is ever copied; a copy would close the same handle a
  // second time.
  RawDb raw() const { return RawDb(dbPath()); }

  test::TempDir folder_;
  std::string dir_;
  std::shared_ptr<int64_t> now_ = std::make_shared<int64_t>(kDay1Noon);
};

// ---- history ----

TEST_F(MemoryDbTest, HistoryLimitsAndSkippedRows) {
  auto memory = db();
  EXPECT_TRUE(memory.loadLocalChatHistory().empty());  // creates the file and its tables
  // 60 turns make 120 rows: more than the 100 a single load may return, and below the 200 at which
  // old rows are dropped.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(memory.appendLocalChatTurn("u" + std::to_string(i), "a" + std::to_string(i)));
  // The limit is held between 1 and 100, so zero and negative values still return the newest row.
  EXPECT_EQ(memory.loadLocalChatHistory(0).size(), 1u);
  EXPECT_EQ(memory.loadLocalChatHistory(-5).size(), 1u);
  EXPECT_EQ(memory.loadLocalChatHistory(500).size(), 100u);
  auto last = memory.loadLocalChatHistory(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], (HistoryItem{{"role", "user"}, {"content", "u59"}}));  // oldest first
  EXPECT_EQ(last[1], (HistoryItem{{"role", "assistant"}, {"content", "a59"}}));

  // Rows of another role or with empty content are left out but use a place of the limit.
  raw().exec("INSERT INTO chat_messages (role, content) VALUES ('system', 'x'), ('user', ''), ('assistant', 'ok');");
  // The three newest rows are exactly the ones just inserted. Two of them are filtered out after
  // the limit was applied, and no older row moves up to replace them.
  auto items = memory.loadLocalChatHistory(3);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("content"), "ok");
}

TEST_F(MemoryDbTest, AppendTurnCutsAndStamps) {
  auto memory = db();
  std::string longReply = repeat("👩‍👩‍👧‍👦", 5000);  // 5,000 characters of 7 code points each
  ASSERT_TRUE(memory.appendLocalChatTurn("你好", longReply, std::string_view("")));
  ASSERT_TRUE(memory.appendLocalChatTurn("再见", "拜拜", std::string_view("想了想")));
  auto rows = raw().rows("SELECT role, content, reasoning_content, created_at FROM chat_messages ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "user");
  EXPECT_EQ(rows[0][3], std::to_string(kDay1Noon));
  // The cut counts whole visible characters: 4,000 of them here are 28,000 code points, and no
  // family emoji is split.
  EXPECT_EQ(rows[1][1], repeat("👩‍👩‍👧‍👦", 4000));
  EXPECT_EQ(rows[1][2], std::nullopt);  // empty reasoning is NULL
  // The answer is stamped one millisecond after the question, so ordering by time also keeps the
  // two in sequence.
  EXPECT_EQ(rows[1][3], std::to_string(kDay1Noon + 1));
  EXPECT_EQ(rows[3][2], "想了想");
  EXPECT_EQ(memory.loadLocalChatHistory().back().at("reasoningContent"), "想了想");
}

TEST_F(MemoryDbTest, HistoryKeepsTheNewest200Rows) {
  auto memory = db();
  // 101 turns make 202 rows, so the two oldest, u0 and its answer, are dropped and u1 comes first.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(memory.appendLocalChatTurn("u" + std::to_string(i), "a"));
  auto r = raw();
  EXPECT_EQ(r.count("chat_messages"), 200);
  EXPECT_EQ(r.rows("SELECT content FROM chat_messages ORDER BY id LIMIT 1")[0][0], "u1");
}

// ---- memories ----

TEST_F(MemoryDbTest, MemoryLimits) {
  auto memory = db();
  (void)memory.loadUserMemories(1);
  auto r = raw();
  for (int i = 0; i < 60; ++i) {
    // Inserted behind the back of saveLocalMemories, which would trim the table to 45 rows before
    // the load limit of 50 could be reached.
    r.exec("INSERT INTO user_memories VALUES ('like', 'm" + std::to_string(i) + "', " + std::to_string(i) + ")");
  }
  // The limit is held between 1 and 50.
  EXPECT_EQ(memory.loadUserMemories(0).size(), 1u);
  EXPECT_EQ(memory.loadUserMemories(500).size(), 50u);
  EXPECT_EQ(memory.loadUserMemories(2), (std::vector<Memory>{{"like", "m59"}, {"like", "m58"}}));  // newest first
}

TEST_F(MemoryDbTest, LikeAndDislikeCancelEachOther) {
  auto memory = db();
  // The same text is stored under two kinds. Only like and dislike exclude each other, so the
  // habit row has to survive both reversals below.
  memory.saveLocalMemories({{"dislike", "香菜"}, {"habit", "香菜"}});
  // Lists are ordered by time stamp, so the clock moves before each save to leave no ties.
  setNow(now() + 10);
  memory.saveLocalMemories({{"like", "香菜"}});
  EXPECT_EQ(memory.loadUserMemories(10), (std::vector<Memory>{{"like", "香菜"}, {"habit", "香菜"}}));
  setNow(now() + 10);
  memory.saveLocalMemories({{"dislike", "香菜"}});
  EXPECT_EQ(memory.loadUserMemories(10), (std::vector<Memory>{{"dislike", "香菜"}, {"habit", "香菜"}}));

  // Saving an existing pair only refreshes its time stamp.
  setNow(now() + 10);
  memory.saveLocalMemories({{"habit", "香菜"}});
  EXPECT_EQ(memory.loadUserMemories(10), (std::vector<Memory>{{"habit", "香菜"}, {"dislike", "香菜"}}));
  EXPECT_EQ(raw().count("user_memories"), 2);
}

TEST_F(MemoryDbTest, MemoriesKeepThe45MostRecent) {
  auto memory = db();
  memory.saveLocalTempMood("很累", now());  // a mood row counts toward the 45
  for (int i = 0; i < 45; ++i) {
    // Each like is a millisecond newer than the one before, and the mood is older than all of
    // them. 物0 still being last shows that no like was given up to make room for the mood.
    setNow(now() + 1);
    memory.saveLocalMemories({{"like", "物" + std::to_string(i)}});
  }
  auto all = memory.loadUserMemories(50);
  ASSERT_EQ(all.size(), 45u);
  EXPECT_EQ(all.back(), (Memory{"like", "物0"}));
  for (const auto& m : all) EXPECT_NE(m.kind, "mood");
}

// ---- moods ----

TEST_F(MemoryDbTest, MoodLifecycleAcrossDays) {
  auto memory = db();
  // A mood is kept in the memories table as day, state and text joined by bars, with the text
  // trimmed. There is one row per day, so the second save replaces the first.
  memory.saveLocalTempMood("  很累 ", now());
  memory.saveLocalTempMood("头疼", now() + 1000);  // the same day: replaces
  memory.saveLocalTempMood("   ", now());          // nothing
  EXPECT_EQ(raw().rows("SELECT content FROM user_memories WHERE kind = 'mood'"),
            (std::vector<Row>{{"2024-05-01|open|头疼"}}));
  EXPECT_EQ(memory.loadPendingLocalMood(now()), std::nullopt);  // today's row is not pending

  // The next day: the check-in opens the list once and marks the row asked.
  setNow(kDay1Noon + kDayMs);
  memory.saveUserNickname("小鱼");
  memory.appendLocalChatTurn("早", "早呀");
  ASSERT_TRUE(memory.enqueueLocalSleepMessage("睡前留言").ok);
  // Two rows of history and one queued message make three.
  EXPECT_TRUE(memory.prepareLocalOpenChatHistory(true, now()).size() == 3);  // asleep: no check-in
  // Opening the list while asleep must not use up the check-in, so the row is still open
  // afterwards.
  EXPECT_EQ(memory.loadPendingLocalMood(now())->state, "open");

  auto list = memory.prepareLocalOpenChatHistory(false, now());
  // The two rows of the turn, then the check-in, then the queued message: the greeting goes after
  // the history and before what is still waiting.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2], (Json{{"role", "assistant"},
                           {"content", "hello，小鱼你来啦，昨天你说头疼，今天感觉有没有好点呀？"},
                           {"queued", false}}));
  EXPECT_EQ(list[3]["queued"], true);
  EXPECT_EQ(list[3]["content"], "睡前留言");
  // The first field is the stored row as it stands; the other three are its parts.
  EXPECT_EQ(memory.loadPendingLocalMood(now()),
            (PendingMood{"2024-05-01|asked|头疼", "2024-05-01", "asked", "头疼"}));
  // Four again and not five: the row is marked asked, so the greeting is not made a second time.
  EXPECT_EQ(memory.prepareLocalOpenChatHistory(false, now()).size(), 4u);  // no second check-in

  memory.resolveLocalPendingMood(now());
  EXPECT_EQ(memory.loadPendingLocalMood(now()), std::nullopt);
  EXPECT_EQ(raw().count("user_memories"), 0);
}

TEST_F(MemoryDbTest, StaleAndBrokenMoodRowsArePruned) {
  auto memory = db();
  memory.saveLocalTempMood("很累", kDay1Noon);
  // Two days after the first mood, which makes 2024-05-03 today, 2024-05-02 yesterday and the
  // first row stale.
  memory.saveLocalTempMood("头疼", kDay1Noon + 2 * kDayMs);
  // The mood rows fail in one way each: no separators, a day that is cut short, an unknown state,
  // a blank text. Two are dated yesterday, so they would be pending if they were well formed. The
  // like row has the same odd text but is not a mood and must stay.
  raw().exec("INSERT INTO user_memories VALUES ('mood', 'garbage', 0), ('mood', '2024-05-0|open|x', 0), "
             "('mood', '2024-05-02|closed|x', 0), ('mood', '2024-05-02|open|  ', 0), ('like', 'garbage', 0)");
  raw().exec("INSERT INTO user_memories VALUES ('mood', CAST(x'ff7c6f70656e7c78' AS TEXT), 0)");  // not UTF-8
  // Nothing is pending, since the one good row left is today's. The same call removes the bad
  // rows, as the next check shows.
  EXPECT_EQ(memory.loadPendingLocalMood(kDay1Noon + 2 * kDayMs), std::nullopt);
  EXPECT_EQ(raw().rows("SELECT kind, content FROM user_memories ORDER BY kind"),
            (std::vector<Row>{{"like", "garbage"}, {"mood", "2024-05-03|open|头疼"}}));
}

// Yesterday is the instant 86,400 s earlier, not the calendar day before.
TEST_F(MemoryDbTest, YesterdayIsTwentyFourHoursBack) {
  auto memory = db("America/New_York");
  memory.saveLocalTempMood("很累", 1710086400000);  // 2024-03-10 12:00 EDT, the day clocks sprang forward
  // The 10th had only 23 hours, so 24 hours before 00:30 EDT is 23:30 EST on the 9th. The row is
  // not pending yet, but it must not be pruned either, because the next call finds it.
  EXPECT_EQ(memory.loadPendingLocalMood(1710131400000), std::nullopt);  // 03-11 00:30: 24 h back is 03-09
  // An hour later, 24 hours back is 00:30 EST on the 10th, which matches the day of the row.
  auto pending = memory.loadPendingLocalMood(1710135000000);             // 03-11 01:30
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->day, "2024-03-10");
}

// The chat turn's learning steps in one go, in the turn's order.
TEST_F(MemoryDbTest, LearnFromTurnSavesThenLoads) {
  auto memory = db();
  memory.saveLocalTempMood("头疼", kDay1Noon - kDayMs);    // yesterday's open mood
  memory.saveLocalTempMood("很累", kDay1Noon - 3 * kDayMs);  // stale
  memory.saveLocalMemories({{"dislike", "小猫"}, {"habit", "每天跑步"}});
  memory.appendLocalChatTurn("u", "a");
  setNow(now() + 10);

  // The facts of one turn: what to remember, that the pending mood is settled, and a new mood
  // whose surrounding spaces must be trimmed.
  TurnFacts facts{{{"like", "小猫"}}, true, std::string(" 有点难过 ")};
  // The pending mood has to be read before it is resolved: yesterday's mood is returned in the
  // context for this turn although its row is gone when the call ends. The memories are loaded
  // after saving, so the new like is already first in the list.
  TurnContext context = memory.learnFromTurn(facts, true, now());
  ASSERT_TRUE(context.pendingMood);
  EXPECT_EQ(context.pendingMood->text, "头疼");
  EXPECT_EQ(context.pendingMood->state, "open");
  EXPECT_EQ(context.memories[0], (Memory{"like", "小猫"}));
  EXPECT_EQ(context.history.size(), 2u);
  EXPECT_EQ(raw().rows("SELECT content FROM user_memories WHERE kind = 'mood'"),
            (std::vector<Row>{{"2024-05-01|open|有点难过"}}));
  EXPECT_EQ(raw().rows("SELECT kind FROM user_memories WHERE content = '小猫'"), (std::vector<Row>{{"like"}}));
  EXPECT_EQ(raw().count("user_memories"), 3);  // like, habit, today's mood: yesterday's resolved, the stale one pruned

  // Nothing learned: only reads; the history only when asked for.
  TurnContext quiet = memory.learnFromTurn(TurnFacts{}, false, now());
  EXPECT_FALSE(quiet.pendingMood);  // resolved above
  EXPECT_EQ(quiet.memories.size(), 3u);
  EXPECT_TRUE(quiet.history.empty());
}

// ---- sleep queue ----

TEST_F(MemoryDbTest, SleepQueueLimitsAndOrder) {
  auto memory = db();
  // The pattern of a version 4 UUID: the third group starts with the version digit 4, the fourth
  // with one of the variant digits 8, 9, a or b.
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto first = memory.enqueueLocalSleepMessage(repeat("字", 1500));
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(std::regex_match(first.id, uuid)) << first.id;
  // The clock stands still, so all 30 time stamps are equal and the queue has to keep the order of
  // insertion by other means than time.
  for (int i = 1; i < 30; ++i) {
    auto r = memory.enqueueLocalSleepMessage("m" + std::to_string(i));  // all at the same instant
    ASSERT_TRUE(r.ok) << i;
  }
  auto full = memory.enqueueLocalSleepMessage("too many");
  // A full queue is reported with a text for the user. A write that fails in storage also gives ok
  // = false and an empty id, but no error text, so callers can tell the two apart.
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.id, "");
  EXPECT_EQ(full.error, "睡眠期间最多保留 30 条留言。");

  auto queue = memory.loadLocalSleepQueue();
  ASSERT_EQ(queue.size(), 30u);
  EXPECT_EQ(queue[0].id, first.id);
  // The first message had 1,500 characters and is cut to 1,400 without an error.
  EXPECT_EQ(queue[0].content, repeat("字", 1400));
  for (int i = 1; i < 30; ++i) EXPECT_EQ(queue[static_cast<size_t>(i)].content, "m" + std::to_string(i));

  memory.clearLocalSleepQueue({queue[0].id, queue[1].id});
  EXPECT_EQ(memory.loadLocalSleepQueue().size(), 28u);
}

TEST_F(MemoryDbTest, FlushedBatchIsStoredAndDequeuedTogether) {
  auto memory = db();
  ASSERT_TRUE(memory.enqueueLocalSleepMessage("a").ok);
  ASSERT_TRUE(memory.enqueueLocalSleepMessage("b").ok);
  auto batch = memory.loadLocalSleepQueue();
  ASSERT_EQ(batch.size(), 2u);
  batch[1].content = repeat("b", 4100);  // longer than the queue keeps: the history cut still applies
  // This message arrives after the batch was read. Storing the batch may remove only the ids it
  // contains, so this one has to be left in the queue.
  auto late = memory.enqueueLocalSleepMessage("queued while the request ran");
  setNow(now() + 5000);
  ASSERT_TRUE(memory.storeFlushedBatch(batch, "1. 好 2. 好"));

  auto rows = raw().rows("SELECT role, content, created_at FROM chat_messages ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  // The stamp is the time of storing, five seconds after the messages were queued.
  EXPECT_EQ(rows[0], (Row{"user", "a", std::to_string(now())}));
  EXPECT_EQ(rows[1][1]->size(), 4000u);
  EXPECT_EQ(rows[1][2], std::to_string(now() + 1));
  // The answer is stamped later than both messages, so order by time agrees with order by id.
  EXPECT_EQ(rows[2], (Row{"assistant", "1. 好 2. 好", std::to_string(now() + 3)}));
  auto left = memory.loadLocalSleepQueue();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, late.id);
}

TEST_F(MemoryDbTest, ClearingHistoryKeepsMemoriesMoodsAndProfile) {
  auto memory = db();
  memory.appendLocalChatTurn("u", "a");
  memory.enqueueLocalSleepMessage("q");
  memory.saveLocalMemories({{"like", "小猫"}});
  memory.saveLocalTempMood("很累", now());
  memory.saveUserNickname("小鱼");
  memory.clearLocalChatHistory();
  auto r = raw();
  EXPECT_EQ(r.count("chat_messages"), 0);
  EXPECT_EQ(r.count("sleep_queue"), 0);
  // The like and the mood share this table, and both are kept.
  EXPECT_EQ(r.count("user_memories"), 2);
  EXPECT_EQ(memory.loadUserProfile().nickname, "小鱼");
}

// ---- profile ----

Json readMirror(const std::string& path) { return parseJsonObject(readFileCapped(path, 1 << 20).value_or("")).value_or(Json()); }

TEST_F(MemoryDbTest, ProfileMirrorRecoversBothWays) {
  auto memory = db();
  EXPECT_EQ(memory.loadUserProfile(), (UserProfile{"", false}));
  // Loading an empty profile must not leave a file behind.
  EXPECT_FALSE(fileExists(profilePath()));

  // Quotation marks, punctuation and spaces around the name are stripped before it is stored in
  // the row and in the file.
  EXPECT_EQ(memory.saveUserNickname(" 「小鱼」！"), (UserProfile{"小鱼", true}));
  Json mirror = readMirror(profilePath());
  EXPECT_EQ(mirror, (Json{{"schemaVersion", 1}, {"nickname", "小鱼"}, {"askedNickname", true}, {"updatedAt", now()}}));

  // Database gone: the row comes back from the file.
  fs::remove(dbPath());
  // The same object is used on after its file was removed, so it has to cope with a database that
  // disappears between two calls. The load also writes the recovered row back, as the next line
  // checks.
  EXPECT_EQ(memory.loadUserProfile(), (UserProfile{"小鱼", true}));
  EXPECT_EQ(raw().rows("SELECT nickname, asked_nickname FROM user_profile"), (std::vector<Row>{{"小鱼", "1"}}));

  // File gone: it is written again from the row.
  fs::remove(profilePath());
  EXPECT_EQ(memory.loadUserProfile(), (UserProfile{"小鱼", true}));
  EXPECT_EQ(readMirror(profilePath())["nickname"], "小鱼");

  // A file that disagrees with the row is corrected.
  ASSERT_TRUE(writeFileAtomic(profilePath(), R"({"nickname": "别人", "askedNickname": true})").ok());
  // When row and file both hold a name, the row wins.
  EXPECT_EQ(memory.loadUserProfile().nickname, "小鱼");
  EXPECT_EQ(readMirror(profilePath())["nickname"], "小鱼");
}

TEST_F(MemoryDbTest, ProfileFileEdgeCases) {
  auto memory = db();
  // An oversized mirror is ignored.
  ASSERT_TRUE(createDirectories(dir_).ok());
  // Valid JSON with a usable nickname, made longer than 65,536 bytes by the padding, so its size
  // is the one reason to ignore it.
  std::string big = R"({"nickname": "小鱼", "pad": ")" + std::string(65536, 'x') + "\"}";
  ASSERT_TRUE(writeFileAtomic(profilePath(), big).ok());
  EXPECT_EQ(memory.loadUserProfile(), (UserProfile{"", false}));

  // A flag alone in the file is reported but not copied.
  ASSERT_TRUE(writeFileAtomic(profilePath(), R"({"askedNickname": true, "nickname": 5})").ok());
  // The number in place of a nickname counts as no name, while the flag beside it is still
  // honoured.
  EXPECT_EQ(memory.loadUserProfile(), (UserProfile{"", true}));
  EXPECT_EQ(raw().count("user_profile"), 0);

  // An empty nickname keeps the stored one; asked is set.
  fs::remove(profilePath());
  memory.saveUserNickname("小鱼");
  EXPECT_EQ(memory.saveUserNickname("  "), (UserProfile{"小鱼", true}));
  EXPECT_EQ(memory.saveUserNickname("小 鱼"), (UserProfile{"小鱼", true}));
}

TEST_F(MemoryDbTest, MarkAskedNickname) {
  auto memory = db();
  memory.markAskedNickname();
  EXPECT_EQ(memory.loadUserProfile(), (UserProfile{"", true}));
  // The missing name is stored as NULL, not as an empty string.
  EXPECT_EQ(raw().rows("SELECT nickname, asked_nickname FROM user_profile"), (std::vector<Row>{{std::nullopt, "1"}}));
  int64_t writtenAt = readMirror(profilePath())["updatedAt"].get<int64_t>();

  // The clock moves on so that a needless rewrite would show as a newer stamp in the file or the
  // row.
  setNow(now() + 60000);
  memory.markAskedNickname();  // already asked: nothing is written
  EXPECT_EQ(readMirror(profilePath())["updatedAt"].get<int64_t>(), writtenAt);
  EXPECT_EQ(raw().rows("SELECT updated_at FROM user_profile")[0][0], std::to_string(writtenAt));
}

// ---- faults ----

// Runs `check` as an unprivileged user when the tests run as root, so that
// folder permissions bind; returns its result (0 = all held).
int runUnprivileged(const std::function<int()>& check) {
  // Root passes folder permission checks, so the process gives up its rights first. That happens
  // in a child, because the change could not be undone for the tests that follow. Failures have to
  // travel as an exit code: a gtest check failing in the child would not be counted in the parent.
  if (geteuid() != 0) return check();
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process would no longer be allowed to change
    // it. Codes 100 and 101 lie outside the values the check returns, so a failed setup or a crash
    // is not taken for one of its steps.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    // _exit skips destructors and exit handlers, so the child does not clean up the temporary
    // folder the parent is still using.
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(MemoryDbTest, ReadOnlyFolder) {
  {
    // The block ends before the permissions change, so this writer is gone when the folder becomes
    // read-only.
    auto memory = db();
    ASSERT_TRUE(memory.appendLocalChatTurn("u", "a"));
    ASSERT_TRUE(memory.enqueueLocalSleepMessage("q").ok);
  }
  std::string emptyDir = folder_.file("empty");
  ASSERT_EQ(mkdir(emptyDir.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dbPath().c_str(), 0644), 0);  // readable by the unprivileged child, as the file would be its own
  LocalClock clock = LocalClock::fixed(kDay1Noon, "Asia/Shanghai");

  // Each step returns its own number, so a failing result names the step that went wrong.
  int result = runUnprivileged([&] {
    MemoryDatabase memory(dir_, clock);
    if (memory.loadLocalChatHistory().size() != 2) return 1;  // reading still works
    if (memory.appendLocalChatTurn("u2", "a2")) return 2;
    auto queued = memory.enqueueLocalSleepMessage("q2");
    // A refused write must come back without an error text, which is reserved for the full queue.
    if (queued.ok || !queued.id.empty() || queued.error) return 3;
    if (memory.storeFlushedBatch(memory.loadLocalSleepQueue(), "r")) return 4;
    memory.saveLocalMemories({{"like", "小猫"}});
    memory.saveUserNickname("小鱼");
    // None of the writes may have left a trace: storing the batch would have added rows to the
    // history and emptied the queue.
    if (memory.loadLocalChatHistory().size() != 2 || memory.loadLocalSleepQueue().size() != 1) return 5;

    // Here the database file does not exist and cannot be created. Loads have to return empty
    // values and the write has to report failure.
    MemoryDatabase missing(emptyDir, clock);
    if (!missing.loadLocalChatHistory().empty() || missing.loadPendingLocalMood() || missing.enqueueLocalSleepMessage("x").ok) {
      return 6;
    }
    if (missing.loadUserProfile() != UserProfile{}) return 7;
    return 0;
  });
  EXPECT_EQ(result, 0);
  // No half-made file may stay in the folder.
  EXPECT_TRUE(fs::is_empty(emptyDir));
}

// What the folder holds besides the profile mirror, sorted.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Any other file is listed, including side files SQLite might leave, so comparing the whole
    // list also proves that nothing extra remains.
    if (entry.path().filename() != "user-profile.json") names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The suffix is the local date and minute of the fixture's clock, which stands at noon on
// 2024-05-01 in Shanghai.
constexpr const char* kAside = "vobbin-memory.db.damaged-2024-05-01-1200";

TEST_F(MemoryDbTest, DamagedOrForeignFilesAreMovedAsideAndANewOneStarts) {
  std::string random;
  // A fixed sequence, so each run plants the same bytes: 13, 252, 235 and so on. The factor is
  // odd, so every 256 bytes in a row contain each byte value once.
  for (int i = 0; i < 5000; ++i) random += static_cast<char>((i * 7919 + 13) % 256);
  // The checks sit inside lambdas, where a failing ASSERT leaves just the lambda. The test records
  // the failure and goes on with the rest of the case.
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    std::function<void(const std::string& aside)> kept;  // what must be found under the dated name
  } cases[] = {
      {"random bytes", [&](const std::string& path) { ASSERT_TRUE(writeFileAtomic(path, random).ok()); },
       [&](const std::string& aside) { EXPECT_EQ(readFileCapped(aside, 1 << 20), random); }},
      {"a text file", [](const std::string& path) { ASSERT_TRUE(writeFileAtomic(path, "这不是数据库\n").ok()); },
       [](const std::string& aside) { EXPECT_EQ(readFileCapped(aside, 1 << 20), "这不是数据库\n"); }},
      {"a database whose pages are broken",
       [](const std::string& path) {
         {
           // The inner block closes the connection before the file is read back as bytes.
           RawDb broken(path);
           broken.exec("CREATE TABLE chat_messages (id INTEGER PRIMARY KEY, role TEXT, content TEXT);");
           // 300 rows of 200 characters are about 60,000 bytes, well beyond the three pages of
           // 4,096 bytes touched below.
           for (int i = 0; i < 300; ++i) {
             broken.exec("INSERT INTO chat_messages (role, content) VALUES ('user', '" + std::string(200, 'x') + "');");
           }
         }
         std::string bytes = *readFileCapped(path, 1 << 22);
         // The overwritten range, bytes 4,196 to 12,287, lies in the second and third page. The
         // first page with the header stays intact, so the file still looks like a database and
         // the damage shows only when those pages are examined.
         for (size_t i = 4096 + 100; i < 4096 * 3; ++i) bytes[i] = static_cast<char>(0xA5);
         ASSERT_TRUE(writeFileAtomic(path, bytes).ok());
       },
       [](const std::string& aside) { EXPECT_GT(fs::file_size(aside), 4096u * 3); }},
      {"a database of someone else",
       [](const std::string& path) {
         RawDb other(path);
         // One table has the name of ours but other columns. The file must be kept whole under the
         // dated name and not be extended like an earlier layout of our own.
         other.exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me');"
                    "CREATE TABLE chat_messages (x TEXT); INSERT INTO chat_messages VALUES ('theirs');");
       },
       [](const std::string& aside) {
         EXPECT_EQ(RawDb(aside).rows("SELECT body FROM notes"), (std::vector<Row>{{"keep me"}}));
         EXPECT_EQ(RawDb(aside).rows("SELECT x FROM chat_messages"), (std::vector<Row>{{"theirs"}}));
       }},
      {"a pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       [](const std::string& aside) { EXPECT_EQ(fs::symlink_status(aside).type(), fs::file_type::fifo); }},
      {"a link", [this](const std::string& path) {
         ASSERT_TRUE(writeFileAtomic(folder_.file("elsewhere.db"), "theirs").ok());
         fs::create_symlink(folder_.file("elsewhere.db"), path);
       },
       [this](const std::string& aside) {
         // symlink_status looks at the link itself. The link is what must be moved; the file it
         // points to stays where it is, unchanged.
         EXPECT_EQ(fs::symlink_status(aside).type(), fs::file_type::symlink);
         EXPECT_EQ(readFileCapped(folder_.file("elsewhere.db"), 100), "theirs");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own folder, data-0 to data-5, because the dated name is the same for all
    // of them. dir_ has to be set before dbPath() and db(), which both read it.
    dir_ = folder_.file(std::string("data-") + std::to_string(&c - cases));
    ASSERT_TRUE(createDirectories(dir_).ok());
    c.plant(dbPath());
    auto memory = db();
    // The first write already succeeds: moving the old file aside and starting a new one happens
    // within the call, and the caller sees no error.
    EXPECT_TRUE(memory.appendLocalChatTurn("u", "a"));
    EXPECT_EQ(memory.loadLocalChatHistory().size(), 2u);
    EXPECT_TRUE(memory.enqueueLocalSleepMessage("q").ok);
    EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"vobbin-memory.db", kAside}));
    c.kept(dir_ + "/" + kAside);
    EXPECT_EQ(raw().rows("PRAGMA user_version"), (std::vector<Row>{{"1"}}));
  }
}

TEST_F(MemoryDbTest, AFileOfAnEarlierLayoutIsBroughtForward) {
  ASSERT_TRUE(createDirectories(dir_).ok());
  {
    RawDb old(dbPath());
    // These tables lack the columns for reasoning and time stamps, and the sleep queue and profile
    // tables are absent. The version is unset, which SQLite reports as 0.
    ASSERT_TRUE(old.exec(
        "CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, role TEXT NOT NULL, content TEXT NOT NULL);"
        "INSERT INTO chat_messages (role, content) VALUES ('user', '早'), ('assistant', '早呀');"
        "CREATE TABLE user_memories (kind TEXT NOT NULL, content TEXT NOT NULL, PRIMARY KEY(kind, content));"
        "INSERT INTO user_memories VALUES ('like', '小猫');"));
  }
  auto memory = db();
  // Storing a reasoning text needs a column the old table did not have, so this passes only after
  // the layout was extended.
  EXPECT_TRUE(memory.appendLocalChatTurn("想你了", "我也是", std::string("想了想")));
  auto history = memory.loadLocalChatHistory();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].at("content"), "早");
  EXPECT_EQ(history[3].at("reasoningContent"), "想了想");
  memory.saveLocalMemories({{"dislike", "香菜"}});
  // The old row without a time stamp is still loaded beside the new one.
  EXPECT_EQ(memory.loadUserMemories(40).size(), 2u);
  EXPECT_EQ(raw().rows("PRAGMA user_version"), (std::vector<Row>{{"1"}}));
  EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"vobbin-memory.db"})) << "nothing was moved aside";

  // A good file is used as it is, at every later opening too.
  auto again = db();
  EXPECT_EQ(again.loadLocalChatHistory().size(), 4u);
  EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"vobbin-memory.db"}));
}

TEST_F(MemoryDbTest, TheFileIsPrivateWhateverTheUmask) {
  // With this mask, default modes would give 0644 and 0755, so the stricter modes below must come
  // from the database code. The mask belongs to the whole process; the check before it is restored
  // is an EXPECT, so a failure there cannot skip the restoring.
  mode_t old = umask(022);
  auto memory = db();
  EXPECT_TRUE(memory.appendLocalChatTurn("u", "a"));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file an earlier build left open to all is closed at the next opening.
  ASSERT_EQ(chmod(dbPath().c_str(), 0644), 0);
  (void)memory.loadLocalChatHistory();
  ASSERT_EQ(stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MemoryDbTest, FailingInsertsReportFalseAndKeepEverything) {
  auto memory = db();
  ASSERT_TRUE(memory.appendLocalChatTurn("old", "turn"));
  auto queued = memory.enqueueLocalSleepMessage("q");
  ASSERT_TRUE(queued.ok);
  auto r = raw();
  // The trigger refuses just the assistant row. The user row is accepted first, so the count stays
  // at 2 only if the whole turn is rolled back.
  ASSERT_TRUE(r.exec("CREATE TRIGGER no_assistant BEFORE INSERT ON chat_messages WHEN NEW.role = 'assistant' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  ASSERT_TRUE(r.exec("CREATE TRIGGER no_queue BEFORE INSERT ON sleep_queue BEGIN SELECT RAISE(ABORT, 'refused'); END;"));

  // The user row of a turn does not stay without its answer.
  EXPECT_FALSE(memory.appendLocalChatTurn("new", "reply"));
  EXPECT_EQ(r.count("chat_messages"), 2);

  auto refused = memory.enqueueLocalSleepMessage("q2");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.id, "");
  EXPECT_EQ(refused.error, std::nullopt);

  // A flushed batch whose answer cannot be stored keeps the queue and adds no rows.
  EXPECT_FALSE(memory.storeFlushedBatch(memory.loadLocalSleepQueue(), "answer"));
  // The queued message would have become a user row before the answer was refused; that row has to
  // be rolled back as well.
  EXPECT_EQ(r.count("chat_messages"), 2);
  ASSERT_EQ(memory.loadLocalSleepQueue().size(), 1u);
  EXPECT_EQ(memory.loadLocalSleepQueue()[0].id, queued.id);
}

// Another process holding the write lock: writes give up after the short busy timeout.
TEST_F(MemoryDbTest, LockedDatabaseFailsWrites) {
  auto memory = db();
  ASSERT_TRUE(memory.appendLocalChatTurn("u", "a"));
  RawDb holder(dbPath());
  // BEGIN IMMEDIATE takes the write lock at once, and the inserted row stays uncommitted while the
  // calls below run.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO chat_messages (role, content) VALUES ('user', 'x');"));
  EXPECT_FALSE(memory.appendLocalChatTurn("u2", "a2"));
  EXPECT_FALSE(memory.enqueueLocalSleepMessage("q").ok);
  // Two rows and not three: the holder's row is invisible until it commits.
  EXPECT_EQ(memory.loadLocalChatHistory().size(), 2u);  // readers still see the committed rows
  ASSERT_TRUE(holder.exec("COMMIT;"));
  // The earlier refusals leave no lasting state; the same object writes again as soon as the lock
  // is free.
  EXPECT_TRUE(memory.appendLocalChatTurn("u2", "a2"));
}

TEST_F(MemoryDbTest, DamagedTextComesBackAsValidUtf8) {
  auto memory = db();
  (void)memory.loadLocalChatHistory();
  // SQLite does not check the encoding when it casts a blob to TEXT, which makes this a way to
  // store text that is not valid UTF-8.
  raw().exec("INSERT INTO chat_messages (role, content) VALUES ('user', CAST(x'e4bd' || x'a0ff' AS TEXT));");
  raw().exec("INSERT INTO sleep_queue VALUES ('id1', CAST(x'c328' AS TEXT), 0);");
  auto history = memory.loadLocalChatHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(isValidUtf8(history[0].at("content")));
  auto list = memory.prepareLocalOpenChatHistory(false, now());
  // One row from the history and one from the sleep queue, so both sources have to repair their
  // text.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(toCompactJson(Json(list)).has_value());  // every text can be sent to the page
}

}  // namespace
}  // namespace vobbin
