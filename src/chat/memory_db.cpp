/*
 * Keeps chat history, memories, moods, the profile and the sleep queue in one SQLite file. A
 * public operation first goes through openDatabase, which prepares the file, checks its health,
 * migrates it if needed and hands back a connection the caller owns. The free functions near the
 * top run single statements or short groups on that connection, so several of them can be combined
 * inside one transaction opened by the caller. A transaction left without commit drops its writes,
 * which is why the early returns need no clean-up. Across connections the process shares just the
 * set of paths already found good, guarded by its own mutex.
 */
#include "chat/memory_db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/sqlite_db.h"
#include "common/uuid.h"
#include "common/files.h"
#include "common/text.h"

namespace vobbin {

namespace {

// Run at each opening, so each statement must be harmless on a file that already has its tables.
// Later code leans on details here: CHECK (id = 1) keeps the profile to one row, AUTOINCREMENT
// makes message ids follow insertion order, and PRIMARY KEY(kind, content) is the conflict target
// of the memory upsert.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS user_profile (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  nickname TEXT,\n"
    "  asked_nickname INTEGER NOT NULL DEFAULT 0,\n"
    "  updated_at INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS chat_messages (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  role TEXT NOT NULL,\n"
    "  content TEXT NOT NULL,\n"
    "  reasoning_content TEXT,\n"
    "  created_at INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS user_memories (\n"
    "  kind TEXT NOT NULL,\n"
    "  content TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY(kind, content)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS sleep_queue (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  content TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL DEFAULT 0\n"
    ");";

// The layout this build writes; an older file is brought forward to it.
constexpr int kSchemaVersion = 1;

// Columns a file from an earlier build may lack, and how each is added.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};
// The definitions must agree with kSchema, or migrated and new files would differ. SQLite refuses
// to add a NOT NULL column without a non-null default, so those carry DEFAULT 0, which the
// existing rows then take.
constexpr AddedColumn kAddableColumns[] = {
    {"user_profile", "nickname", "TEXT"},
    {"user_profile", "asked_nickname", "INTEGER NOT NULL DEFAULT 0"},
    {"user_profile", "updated_at", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_messages", "reasoning_content", "TEXT"},
    {"chat_messages", "created_at", "INTEGER NOT NULL DEFAULT 0"},
    {"user_memories", "updated_at", "INTEGER NOT NULL DEFAULT 0"},
    {"sleep_queue", "created_at", "INTEGER NOT NULL DEFAULT 0"},
};
// Columns without which a table is not ours and cannot be made ours.
constexpr std::pair<const char*, const char*> kRequiredColumns[] = {
    {"user_profile", "id"},       {"chat_messages", "id"},      {"chat_messages", "role"},
    {"chat_messages", "content"}, {"user_memories", "kind"},    {"user_memories", "content"},
    {"sleep_queue", "id"},        {"sleep_queue", "content"},
};

// Short: the database is used on the main thread.
constexpr int kBusyTimeoutMs = 200;
// Both cuts count graphemes, not bytes, because they go to graphemePrefix. The queue's cut is the
// smaller, so a queued message passes the later cut in storeFlushedBatch unshortened.
constexpr size_t kStoredTextCut = 4000;
constexpr size_t kQueuedTextCut = 1400;
// 24 * 60 * 60 * 1000 milliseconds.
constexpr int64_t kDayMs = 86'400'000;

constexpr const char* kInsertMessage =
    "INSERT INTO chat_messages (role, content, reasoning_content, created_at) VALUES (?, ?, ?, ?);";
constexpr const char* kDeleteMemory = "DELETE FROM user_memories WHERE kind = ? AND content = ?;";
// Saving a known memory again just refreshes its time, which moves it to the front of readMemories
// and away from the trim.
constexpr const char* kUpsertMemory =
    "INSERT INTO user_memories (kind, content, updated_at) VALUES (?, ?, ?) ON CONFLICT(kind, content) DO "
    "UPDATE SET updated_at = excluded.updated_at;";
// Messages queued in the same millisecond share created_at; rowid then settles their order.
constexpr const char* kSelectQueue = "SELECT id, content FROM sleep_queue ORDER BY created_at ASC, rowid ASC;";
constexpr const char* kDeleteQueued = "DELETE FROM sleep_queue WHERE id = ?;";

// A damaged file can hold bytes that are not UTF-8; callers get valid text.
std::optional<std::string> readText(const sqlite::Statement& st, int column) {
  auto text = st.text(column);
  if (text && !isValidUtf8(*text)) return sanitizeUtf8(*text);
  return text;
}

// Clamps while still 64 bits wide, so the cast cannot overflow: 5,000,000,000 with a high of 50
// gives 50. Zero and negatives give 1, which matters because SQLite reads a negative LIMIT as no
// limit.
int clampLimit(int64_t limit, int64_t high) { return static_cast<int>(std::clamp<int64_t>(limit, 1, high)); }

// Lets an empty nickname or reasoning be bound as no value instead of as an empty string. The
// result is a view, so the text passed in must outlive it.
std::optional<std::string_view> nonEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A mood has no columns of its own: its parts are packed into the content of a user_memories row
// as day|state|text.
struct MoodPieces {
  std::string day;
  std::string state;
  std::string text;
};

// Splits at the first two bars only, so the text may hold more: "2024-05-01|open|tired | sad"
// gives the text "tired | sad". For scanPendingMood a nullopt means the row is to be pruned.
std::optional<MoodPieces> parseMoodContent(std::string_view content) {
  size_t first = content.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = content.find('|', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string day(content.substr(0, first));
  std::string state(content.substr(first + 1, second - first - 1));
  std::string text = trimWhitespace(content.substr(second + 1));
  // Ten is the length of "yyyy-MM-dd"; the length is all that is checked of the day here.
  if (graphemeCount(day) != 10) return std::nullopt;
  if (state != "open" && state != "asked") return std::nullopt;
  if (text.empty()) return std::nullopt;
  return MoodPieces{std::move(day), std::move(state), std::move(text)};
}

// The inverse of parseMoodContent. Day and state must not contain a bar, or the split would fall
// in the wrong place.
std::string moodContent(std::string_view day, std::string_view state, std::string_view text) {
  std::string content(day);
  content += '|';
  content += state;
  content += '|';
  content += text;
  return content;
}

// Stores the texts as given; cutting them to length is up to the caller.
bool insertMessage(sqlite::Connection& db, std::string_view role, std::string_view content,
                   std::optional<std::string_view> reasoning, int64_t createdAt) {
  return db.prepare(kInsertMessage).bind(1, role).bind(2, content).bind(3, reasoning).bind(4, createdAt).run();
}

bool deleteQueued(sqlite::Connection& db, const std::string& id) { return db.prepare(kDeleteQueued).bind(1, id).run(); }

bool upsertMemory(sqlite::Connection& db, std::string_view kind, std::string_view content, int64_t now) {
  return db.prepare(kUpsertMemory).bind(1, kind).bind(2, content).bind(3, now).run();
}

bool deleteMemory(sqlite::Connection& db, std::string_view kind, std::string_view content) {
  return db.prepare(kDeleteMemory).bind(1, kind).bind(2, content).run();
}

std::vector<Memory> readMemories(sqlite::Connection& db, int64_t limit) {
  std::vector<Memory> memories;
  auto st = db.prepare("SELECT kind, content FROM user_memories ORDER BY updated_at DESC LIMIT ?;");
  // Rows saved by one call share the same updated_at, so their order among themselves is not
  // fixed.
  st.bind(1, clampLimit(limit, 50));
  while (st.step() == sqlite::Statement::Step::Row) {
    auto kind = readText(st, 0);
    auto content = readText(st, 1);
    if (kind && content) memories.push_back({std::move(*kind), std::move(*content)});
  }
  return memories;
}

// A like removes the same phrase's dislike and the reverse; then the 45-row trim.
void writeMemories(sqlite::Connection& db, const std::vector<Memory>& memories, int64_t now) {
  // Entries are applied in list order, so the later one wins: a like and then a dislike of the
  // same phrase leave only the dislike. The caller provides the transaction that keeps removal and
  // insertion together.
  for (const Memory& memory : memories) {
    // Kinds other than these two have no opposite and are simply upserted.
    const char* opposite = memory.kind == "like" ? "dislike" : memory.kind == "dislike" ? "like" : nullptr;
    if (opposite) deleteMemory(db, opposite, memory.content);
    upsertMemory(db, memory.kind, memory.content, now);
  }
  // The trim counts the whole table, so mood rows take up places among the 45 and can be trimmed
  // like the rest.
  db.prepare(
        "DELETE FROM user_memories WHERE rowid NOT IN (SELECT rowid FROM user_memories ORDER BY updated_at DESC "
        "LIMIT 45);")
      .run();
}

std::vector<HistoryItem> readHistory(sqlite::Connection& db, int64_t limit) {
  std::vector<HistoryItem> items;
  // The inner query picks the newest rows and the outer one turns them back into reading order:
  // with ids 1 to 60 and a limit of 40, rows 21 to 60 come back, 21 first.
  auto st = db.prepare(
      "SELECT role, content, reasoning_content FROM (SELECT id, role, content, reasoning_content FROM chat_messages "
      "ORDER BY id DESC LIMIT ?) ORDER BY id ASC;");
  st.bind(1, clampLimit(limit, 100));
  while (st.step() == sqlite::Statement::Step::Row) {
    auto role = readText(st, 0);
    auto content = readText(st, 1);
    if (!role || (*role != "user" && *role != "assistant") || !content || content->empty()) continue;
    HistoryItem item{{"role", std::move(*role)}, {"content", std::move(*content)}};
    auto reasoning = readText(st, 2);
    if (reasoning && !reasoning->empty()) item["reasoningContent"] = std::move(*reasoning);
    items.push_back(std::move(item));
  }
  return items;
}

// At most one mood row per day: today's replaces any earlier one of the same day.
void writeTodayMood(sqlite::Connection& db, const std::string& today, std::string_view text, int64_t now) {
  // The pattern is the day and its bar, so both "2024-05-01|open|..." and "2024-05-01|asked|..."
  // go. A new mood therefore starts as open again.
  db.prepare("DELETE FROM user_memories WHERE kind = 'mood' AND content LIKE ?;").bind(1, today + "|%").run();
  upsertMemory(db, "mood", moodContent(today, "open", text), now);
}

std::vector<QueuedMessage> readQueue(sqlite::Connection& db) {
  std::vector<QueuedMessage> queue;
  auto st = db.prepare(kSelectQueue);
  while (st.step() == sqlite::Statement::Step::Row) {
    auto id = st.text(0);  // as stored: deletion must match it byte for byte
    auto content = readText(st, 1);
    if (id && content) queue.push_back({std::move(*id), std::move(*content)});
  }
  return queue;
}

}  // namespace

MemoryDatabase::MemoryDatabase(std::string directory, LocalClock clock)
    : directory_(std::move(directory)), clock_(std::move(clock)) {}

std::string MemoryDatabase::databasePath() const { return joinPath(directory_, kMemoryDatabaseName); }

std::string MemoryDatabase::profilePath() const { return joinPath(directory_, kUserProfileName); }

namespace {

// Damaged makes openDatabase move the file away, so it is kept for evidence against the file
// itself. Unknown covers failures that may pass, such as a lock, and leaves the file where it is.
enum class Health { Good, Damaged, Unknown };

std::set<std::string> columnsOf(sqlite::Connection& db, const std::string& table) {
  std::set<std::string> columns;
  auto st = db.prepare(("PRAGMA table_info(" + table + ");").c_str());
  while (st.step() == sqlite::Statement::Step::Row) {
    if (auto name = st.text(1)) columns.insert(*name);
  }
  return columns;
}

// Brings a file of an earlier layout forward in one transaction: the tables
// it lacks are made by the schema, the columns it lacks are added. A table
// that misses one of its key columns is someone else's: Damaged.
Health migrate(sqlite::Connection& db) {
  sqlite::Transaction transaction(db);
  if (!transaction.active()) return Health::Unknown;
  if (!db.exec(kSchema)) return Health::Unknown;
  // The schema has just created the absent tables complete, so a gap found here belongs to a table
  // that was there before. Checking ahead of the ALTER statements means a foreign table is not
  // extended first.
  for (const auto& [table, column] : kRequiredColumns) {
    if (columnsOf(db, table).count(column) == 0) return Health::Damaged;
  }
  for (const AddedColumn& added : kAddableColumns) {
    // Adding a column that exists is an error in SQLite, so those present are skipped.
    if (columnsOf(db, added.table).count(added.column) != 0) continue;
    std::string sql = std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " + added.definition + ";";
    if (!db.exec(sql.c_str())) return Health::Unknown;
  }
  // The version is part of the same transaction as the columns. If the commit fails, the old
  // number stays and the next opening tries the whole migration again.
  if (!db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";").c_str())) return Health::Unknown;
  return transaction.commit() ? Health::Good : Health::Unknown;
}

// These two codes speak about the file's content. Others, such as busy or read-only, say nothing
// about damage and must not cause a move.
bool isDamageCode(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

// Whether SQLite finds its own structures intact; only asked once per
// process and file, as the file is opened for every operation.
Health quickCheck(sqlite::Connection& db) {
  auto st = db.prepare("PRAGMA quick_check;");
  // SQLite may not read the file until a statement needs it, so damage can show up when preparing
  // as well as when stepping; both places look at the code.
  if (!st.valid()) return isDamageCode(db.errorCode()) ? Health::Damaged : Health::Unknown;
  if (st.step() != sqlite::Statement::Step::Row) return isDamageCode(db.errorCode()) ? Health::Damaged : Health::Unknown;
  // An intact file gives the single row "ok"; otherwise the rows describe problems, and the first
  // is enough to decide.
  return st.text(0) == "ok" ? Health::Good : Health::Damaged;
}

// Even when the quick check is skipped, the schema and version statements below can still report
// Damaged. A brand-new file has version 0, so it passes through migrate too, where no column is
// lacking and just the version is set.
Health checkDatabase(sqlite::Connection& db, bool firstOpen) {
  if (firstOpen) {
    Health checked = quickCheck(db);
    if (checked != Health::Good) return checked;
  }
  if (!db.exec(kSchema)) return isDamageCode(db.errorCode()) ? Health::Damaged : Health::Unknown;
  int64_t version = 0;
  {
    auto st = db.prepare("PRAGMA user_version;");
    if (st.step() != sqlite::Statement::Step::Row) return isDamageCode(db.errorCode()) ? Health::Damaged : Health::Unknown;
    version = st.integer(0);
  }
  // A newer build's file is used as it is: it only ever adds.
  if (version >= kSchemaVersion) return Health::Good;
  return migrate(db);
}

// A static inside a function is built on first use, and C++ makes that initialisation thread-safe.
std::mutex& checkedFilesLock() {
  static std::mutex lock;
  return lock;
}
// Paths whose database was found Good in this process. Touch the set only while holding
// checkedFilesLock.
std::set<std::string>& checkedFiles() {
  static std::set<std::string> files;
  return files;
}

bool renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // The flag can be unsupported by the file system (EINVAL) or the call by the kernel (ENOSYS).
  // Just these two lead on to the plain rename; other errors are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::access(to.c_str(), F_OK) == 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::optional<std::string> MemoryDatabase::moveDamagedDatabaseAside() const {
  int64_t now = clock_.nowMs();
  // The colons are then taken out, so a time part such as "13:45" appears as "1345" in the file
  // name.
  std::string stamp = clock_.dayKey(now) + "-" + clock_.timeOfDay(now);
  stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
  std::string path = databasePath();
  // The first try uses the bare stamp, the second adds "-2", and the last adds "-99".
  for (int attempt = 1; attempt < 100; ++attempt) {
    std::string aside = path + ".damaged-" + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : "");
    if (!renameWithoutReplacing(path, aside)) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // Its journal belongs to it; left here it would be played into the new file.
    for (const char* suffix : {"-journal", "-wal"}) {
      // The result is ignored because there is often no such file. Whether the move counts as done
      // depends on the main file alone.
      renameWithoutReplacing(path + suffix, aside + suffix);
    }
    ::unlink((path + "-shm").c_str());
    return aside;
  }
  return std::nullopt;
}

// The file exists as a regular file of mode 0600 (SQLite gives its journal
// the same mode); anything else in its place is moved aside.
bool MemoryDatabase::prepareDatabaseFile() const {
  std::string path = databasePath();
  // Creating the file here, before SQLite does, fixes its mode at 0600; SQLite accepts an empty
  // file as a new database. Without O_TRUNC an existing one keeps its content. O_NOFOLLOW turns a
  // link into the ELOOP handled below, and O_NONBLOCK keeps a special file from stalling the open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A link (ELOOP) or folder (EISDIR) is no database; a folder we may not
    // write to is left for SQLite to refuse or read.
    if (errno != ELOOP && errno != EISDIR) return true;
    return moveDamagedDatabaseAside().has_value();
  }
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The mask picks the group and other bits: 0644 & 077 is 044, so the mode is tightened, while
  // 0600 & 077 is 0 and is left alone.
  if (regular && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
  return regular || moveDamagedDatabaseAside().has_value();
}

std::optional<sqlite::Connection> MemoryDatabase::openDatabase() const {
  if (!createDirectories(directory_).ok()) return std::nullopt;  // nothing can be opened or made
  std::string path = databasePath();
  // The lock is released before any SQLite work. Two threads may thus both see a first opening,
  // which costs only a repeated quick check.
  bool firstOpen;
  {
    std::lock_guard<std::mutex> hold(checkedFilesLock());
    firstOpen = checkedFiles().count(path) == 0;
  }
  // The second round is for the new file after a damaged one was moved away. If that one is
  // Damaged as well, it is moved too and the caller gets nullopt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!prepareDatabaseFile()) return std::nullopt;
    auto db = sqlite::Connection::open(path, kBusyTimeoutMs);
    if (!db) return std::nullopt;
    // The path may be marked as checked from before, but in the second round a different file
    // stands there, so the full check is forced.
    Health health = checkDatabase(*db, firstOpen || attempt > 0);
    if (health == Health::Damaged) {
      // Kept under a dated name for whoever wants to look into it; a new
      // file starts in its place.
      db.reset();
      if (!moveDamagedDatabaseAside()) return std::nullopt;
      continue;
    }
    // Only Good is remembered; marking an Unknown file would skip its quick check for the rest of
    // the process.
    if (health == Health::Good) {
      std::lock_guard<std::mutex> hold(checkedFilesLock());
      checkedFiles().insert(path);
    }
    // Unknown (busy, read-only): the statements that follow fail or read on
    // their own, and the next opening checks again.
    return db;
  }
  return std::nullopt;
}

// ---- memories ----

std::vector<Memory> MemoryDatabase::loadUserMemories(int64_t limit) const {
  auto db = openDatabase();
  if (!db) return {};
  return readMemories(*db, limit);
}

void MemoryDatabase::saveLocalMemories(const std::vector<Memory>& memories) const {
  if (memories.empty()) return;
  int64_t now = clock_.nowMs();
  auto db = openDatabase();
  if (!db) return;
  sqlite::Transaction transaction(*db);
  if (!transaction.active()) return;
  writeMemories(*db, memories, now);
  transaction.commit();
}

// ---- history ----

std::vector<HistoryItem> MemoryDatabase::loadLocalChatHistory(int64_t limit) const {
  auto db = openDatabase();
  if (!db) return {};
  return readHistory(*db, limit);
}

bool MemoryDatabase::appendLocalChatTurn(std::string_view userMessage, std::string_view assistantReply,
                                         std::optional<std::string_view> reasoningContent) const {
  int64_t now = clock_.nowMs();
  std::string user = graphemePrefix(userMessage, kStoredTextCut);
  std::string reply = graphemePrefix(assistantReply, kStoredTextCut);
  std::string reasoning = reasoningContent ? graphemePrefix(*reasoningContent, kStoredTextCut) : std::string();
  auto db = openDatabase();
  if (!db) return false;
  sqlite::Transaction transaction(*db);
  if (!transaction.active()) return false;
  // Returning here leaves the transaction uncommitted, so a user row is not kept without its
  // reply.
  if (!insertMessage(*db, "user", user, std::nullopt, now)) return false;
  // The extra millisecond makes the times agree with the ids that the history is ordered by.
  // Absent and empty reasoning are stored alike, as no value.
  if (!insertMessage(*db, "assistant", reply, nonEmpty(reasoning), now + 1)) return false;
  // The trim sees the two new rows: 200 old ones make 202, and the two oldest go. Its result is
  // not checked, as surplus rows can go at the next turn.
  db->prepare("DELETE FROM chat_messages WHERE id NOT IN (SELECT id FROM chat_messages ORDER BY id DESC LIMIT 200);")
      .run();
  return transaction.commit();
}

void MemoryDatabase::clearLocalChatHistory() const {
  auto db = openDatabase();
  if (!db) return;
  sqlite::Transaction transaction(*db);
  if (!transaction.active()) return;
  db->prepare("DELETE FROM chat_messages;").run();
  db->prepare("DELETE FROM sleep_queue;").run();
  transaction.commit();
}

// ---- moods ----

std::optional<PendingMood> MemoryDatabase::scanPendingMood(sqlite::Connection& db, int64_t nowMs) const {
  // The day key of the moment 24 hours before nowMs.
  std::string yesterday = clock_.dayKey(nowMs - kDayMs);
  std::optional<PendingMood> pending;
  // Rows to prune are gathered first and deleted once the reading statement is gone, so the table
  // is not changed during the scan.
  std::vector<std::string> stale;
  {
    auto st = db.prepare("SELECT content FROM user_memories WHERE kind = 'mood';");
    while (st.step() == sqlite::Statement::Step::Row) {
      auto raw = st.text(0);  // as stored: deletion must match it byte for byte
      if (!raw) continue;
      auto pieces = parseMoodContent(sanitizeUtf8(*raw));
      // Days of the form "yyyy-MM-dd" sort as text in date order, so "2024-04-30" < "2024-05-01"
      // holds. Today's rows match neither branch and stay for tomorrow.
      if (!pieces || pieces->day < yesterday) {
        stale.push_back(std::move(*raw));
      } else if (pieces->day == yesterday) {
        // raw keeps the stored bytes although the pieces come from sanitised text; a delete built
        // from the pieces could miss the row.
        pending = PendingMood{std::move(*raw), std::move(pieces->day), std::move(pieces->state), std::move(pieces->text)};
      }
    }
  }
  if (!stale.empty()) {
    sqlite::Transaction transaction(db);
    // Pruning is optional: rows that could not be deleted are found again by a later scan, and the
    // pending mood is returned either way.
    if (transaction.active()) {
      for (const std::string& content : stale) deleteMemory(db, "mood", content);
      transaction.commit();
    }
  }
  return pending;
}

std::optional<PendingMood> MemoryDatabase::loadPendingLocalMood(int64_t nowMs) const {
  auto db = openDatabase();
  if (!db) return std::nullopt;
  return scanPendingMood(*db, nowMs);
}

void MemoryDatabase::saveLocalTempMood(std::string_view moodText, int64_t nowMs) const {
  std::string text = trimWhitespace(moodText);
  // Blank text returns before anything is deleted, so a mood saved earlier today survives.
  if (text.empty()) return;
  auto db = openDatabase();
  if (!db) return;
  sqlite::Transaction transaction(*db);
  if (!transaction.active()) return;
  writeTodayMood(*db, clock_.dayKey(nowMs), text, nowMs);
  transaction.commit();
}

void MemoryDatabase::resolveLocalPendingMood(int64_t nowMs) const {
  auto db = openDatabase();
  if (!db) return;
  // The scan prunes stale rows even when there is no pending mood to delete.
  if (auto pending = scanPendingMood(*db, nowMs)) deleteMemory(*db, "mood", pending->rawContent);
}

TurnContext MemoryDatabase::learnFromTurn(const TurnFacts& facts, bool withHistory, int64_t nowMs) const {
  TurnContext context;
  std::string mood = facts.todayMood ? trimWhitespace(*facts.todayMood) : std::string();
  auto db = openDatabase();
  if (!db) return context;
  {
    bool writes = !facts.memories.empty() || facts.answersPendingMood || !mood.empty();
    std::optional<sqlite::Transaction> transaction;
    // A turn that taught nothing opens no transaction here, so it does not wait for the write lock
    // just to read.
    if (writes) transaction.emplace(*db);
    // If the transaction could not begin, the writes are skipped but the caller still gets its
    // memories and history.
    bool canWrite = transaction && transaction->active();
    if (canWrite && !facts.memories.empty()) writeMemories(*db, facts.memories, nowMs);
    // Filled in before the row is deleted below, so the context still carries a mood that this
    // very turn resolves.
    context.pendingMood = scanPendingMood(*db, nowMs);
    if (canWrite && context.pendingMood && facts.answersPendingMood) {
      deleteMemory(*db, "mood", context.pendingMood->rawContent);
    }
    if (canWrite && !mood.empty()) writeTodayMood(*db, clock_.dayKey(nowMs), mood, nowMs);
    if (canWrite) transaction->commit();
  }
  // Read after the transaction's block has ended, so the list reflects what was really stored,
  // today's mood row included.
  context.memories = readMemories(*db, 40);
  if (withHistory) context.history = readHistory(*db, 40);
  return context;
}

std::vector<Json> MemoryDatabase::prepareLocalOpenChatHistory(bool isSleeping, int64_t nowMs) const {
  auto db = openDatabase();
  if (!db) return {};
  if (!isSleeping) {
    auto pending = scanPendingMood(*db, nowMs);
    // A mood already "asked" is passed over, so reopening the page does not add a second check-in.
    if (pending && pending->state == "open") {
      // The profile is loaded before the transaction starts because it uses a connection of its
      // own and may write the row; under our write lock that write would wait out the busy timeout
      // and fail.
      std::string checkin = buildMoodCheckinText(loadUserProfile().nickname, pending->text);
      // All three or none: a half-done check-in would greet twice.
      sqlite::Transaction transaction(*db);
      // The state is part of the row's key, so changing it means deleting one row and inserting
      // another: "2024-05-01|open|tired" becomes "2024-05-01|asked|tired". The day is unchanged,
      // so a later answer can still resolve it.
      if (transaction.active() && insertMessage(*db, "assistant", checkin, std::nullopt, nowMs) &&
          deleteMemory(*db, "mood", pending->rawContent) &&
          upsertMemory(*db, "mood", moodContent(pending->day, "asked", pending->text), nowMs)) {
        transaction.commit();
      }
    }
  }

  std::vector<Json> items;
  // Read after the check-in was committed, so the greeting appears as the newest history item.
  for (HistoryItem& item : readHistory(*db, 40)) {
    Json entry = {{"role", item["role"]}, {"content", item["content"]}, {"queued", false}};
    if (auto it = item.find("reasoningContent"); it != item.end()) entry["reasoningContent"] = it->second;
    items.push_back(std::move(entry));
  }
  for (QueuedMessage& message : readQueue(*db)) {
    items.push_back(
        {{"role", "user"}, {"content", std::move(message.content)}, {"queued", true}, {"id", sanitizeUtf8(message.id)}});
  }
  return items;
}

// ---- sleep queue ----

std::vector<QueuedMessage> MemoryDatabase::loadLocalSleepQueue() const {
  auto db = openDatabase();
  if (!db) return {};
  return readQueue(*db);
}

EnqueueResult MemoryDatabase::enqueueLocalSleepMessage(std::string_view text) const {
  int64_t now = clock_.nowMs();
  std::string content = graphemePrefix(text, kQueuedTextCut);
  auto db = openDatabase();
  if (!db) return {};
  // Counting and inserting under one write lock keeps the limit across processes.
  sqlite::Transaction transaction(*db);
  if (!transaction.active()) return {};
  int count = 0;
  {
    auto st = db->prepare(kSelectQueue);
    sqlite::Statement::Step step;
    while ((step = st.step()) == sqlite::Statement::Step::Row) {
      // Counts the same rows readQueue would return. SQLite allows NULL in a TEXT primary key, so
      // the id has to be tested as well.
      if (!st.isNull(0) && !st.isNull(1)) ++count;
    }
    // A count cut short by an error could look like free space, so nothing is inserted.
    if (step == sqlite::Statement::Step::Error) return {};
  }
  // With 29 messages stored the next becomes the thirtieth; with 30 it is refused. This is the one
  // failure that carries a text.
  if (count >= kSleepQueueLimit) return {false, {}, std::string(kSleepQueueFullText)};
  std::string id = newLowercaseUuid();
  if (!db->prepare("INSERT INTO sleep_queue (id, content, created_at) VALUES (?, ?, ?);")
           .bind(1, id)
           .bind(2, content)
           .bind(3, now)
           .run()) {
    return {};
  }
  // The id is handed out only after the commit, so a caller never holds the id of a message that
  // was not stored.
  if (!transaction.commit()) return {};
  return {true, std::move(id), std::nullopt};
}

void MemoryDatabase::clearLocalSleepQueue(const std::vector<std::string>& ids) const {
  if (ids.empty()) return;
  auto db = openDatabase();
  if (!db) return;
  sqlite::Transaction transaction(*db);
  if (!transaction.active()) return;
  // An id that is not in the queue matches no row and does not stop the others.
  for (const std::string& id : ids) deleteQueued(*db, id);
  transaction.commit();
}

bool MemoryDatabase::storeFlushedBatch(const std::vector<QueuedMessage>& messages, std::string_view reply) const {
  int64_t now = clock_.nowMs();
  auto db = openDatabase();
  if (!db) return false;
  sqlite::Transaction transaction(*db);
  if (!transaction.active()) return false;
  int64_t offset = 0;
  for (const QueuedMessage& message : messages) {
    // Offsets follow the order of the batch: with now = 1000 and three messages the user rows get
    // 1000, 1001 and 1002, and the reply gets 1000 + 3 + 1 = 1004.
    if (!insertMessage(*db, "user", graphemePrefix(message.content, kStoredTextCut), std::nullopt, now + offset)) {
      return false;
    }
    ++offset;
  }
  int64_t count = static_cast<int64_t>(messages.size());
  if (!insertMessage(*db, "assistant", graphemePrefix(reply, kStoredTextCut), std::nullopt, now + count + 1)) {
    return false;
  }
  for (const QueuedMessage& message : messages) {
    // Deleting by id spares messages queued while the reply was being made. No history trim
    // happens here; the next appendLocalChatTurn does it.
    if (!deleteQueued(*db, message.id)) return false;
  }
  return transaction.commit();
}

// ---- profile ----

std::optional<UserProfile> MemoryDatabase::readProfileFromSQLite() const {
  auto db = openDatabase();
  if (!db) return std::nullopt;
  auto st = db->prepare("SELECT nickname, asked_nickname FROM user_profile WHERE id = 1");
  // A missing row and a failed read look the same to loadUserProfile, which then turns to the
  // file.
  if (st.step() != sqlite::Statement::Step::Row) return std::nullopt;
  UserProfile profile;
  profile.nickname = normalizeNickname(readText(st, 0).value_or(""));
  // A known nickname counts as asked whatever the flag says; readProfileFromJSON applies the same
  // rule, so the two copies compare equal.
  profile.askedNickname = st.integer(1) != 0 || !profile.nickname.empty();
  return profile;
}

void MemoryDatabase::writeProfileSQLite(const UserProfile& profile, int64_t nowMs) const {
  auto db = openDatabase();
  if (!db) return;
  // The fixed id 1 turns each save after the first into an update of the single row. One statement
  // is atomic by itself, so no transaction is needed.
  db->prepare(
        "INSERT INTO user_profile (id, nickname, asked_nickname, updated_at)\nVALUES (1, ?, ?, ?)\nON CONFLICT(id) DO "
        "UPDATE SET\n  nickname = excluded.nickname,\n  asked_nickname = excluded.asked_nickname,\n  updated_at = "
        "excluded.updated_at;")
      .bind(1, nonEmpty(profile.nickname))
      .bind(2, profile.askedNickname ? 1 : 0)
      .bind(3, nowMs)
      .run();
}

std::optional<UserProfile> MemoryDatabase::readProfileFromJSON() const {
  auto bytes = readFileCapped(profilePath(), kProfileFileCap);
  if (!bytes) return std::nullopt;
  auto object = parseJsonObject(*bytes);
  if (!object) return std::nullopt;
  UserProfile profile;
  profile.nickname = normalizeNickname(readString(*object, "nickname").value_or(""));
  profile.askedNickname = readBool(*object, "askedNickname").value_or(false) || !profile.nickname.empty();
  return profile;
}

void MemoryDatabase::writeProfileJSON(const UserProfile& profile, int64_t nowMs) const {
  if (!createDirectories(directory_).ok()) return;
  Json document = {{"schemaVersion", 1},
                   {"nickname", profile.nickname},
                   {"askedNickname", profile.askedNickname},
                   {"updatedAt", nowMs}};
  // The mirror is a second copy of the row: a failed write is repaired by the
  // next read that finds the two apart, so nobody is told.
  if (auto text = toPrettyJson(document)) (void)writeFileAtomic(profilePath(), *text);
}

void MemoryDatabase::writeProfile(const UserProfile& profile) const {
  int64_t now = clock_.nowMs();
  writeProfileSQLite(profile, now);
  writeProfileJSON(profile, now);
}

UserProfile MemoryDatabase::loadUserProfile() const {
  auto fromDatabase = readProfileFromSQLite();
  auto fromFile = readProfileFromJSON();
  if (fromDatabase && !fromDatabase->nickname.empty()) {
    // The comparison covers nickname and flag but not the time, so a matching file is not
    // rewritten at each load.
    if (!fromFile || *fromFile != *fromDatabase) writeProfileJSON(*fromDatabase, clock_.nowMs());
    return *fromDatabase;
  }
  if (fromFile && !fromFile->nickname.empty()) {
    // Gives a new database its nickname back, for instance after a damaged one was moved aside.
    writeProfileSQLite(*fromFile, clock_.nowMs());
    return *fromFile;
  }
  // Without a nickname on either side, a yes from one copy is enough. Nothing is written on this
  // path.
  bool asked = (fromDatabase && fromDatabase->askedNickname) || (fromFile && fromFile->askedNickname);
  return UserProfile{"", asked};
}

UserProfile MemoryDatabase::saveUserNickname(std::string_view nickname) const {
  UserProfile current = loadUserProfile();
  std::string normalized = normalizeNickname(nickname);
  // Blank input keeps the current nickname but still sets the flag, so the question counts as
  // asked.
  UserProfile saved{normalized.empty() ? current.nickname : normalized, true};
  writeProfile(saved);
  return saved;
}

void MemoryDatabase::markAskedNickname() const {
  UserProfile current = loadUserProfile();
  // Returns early to avoid rewriting both copies; otherwise the loaded nickname is written back
  // along with the flag so that it is not lost.
  if (current.askedNickname) return;
  writeProfile(UserProfile{current.nickname, true});
}

}  // namespace vobbin
