// The local memory of the gateway chat: history, learned likes, dislikes and
// habits, the mood mentioned today, the nickname (mirrored in
// user-profile.json) and the messages left while the pet sleeps, all in
// vobbin-memory.db in the data directory.
//
// Every operation opens its own connection, runs the schema and closes again
// before it returns; nothing is cached. Failures are silent and give the empty
// result, except where a result says otherwise.
//
// The file carries its layout version (user_version); a file of an earlier
// layout is brought forward. A file that is no database, fails SQLite's quick
// check (asked once per process) or holds tables that are not ours is moved
// aside as "vobbin-memory.db.damaged-<date>-<time>" and a new one starts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/local_clock.h"
#include "chat/text_rules.h"
#include "common/json.h"

namespace vobbin {

namespace sqlite {
class Connection;
}

inline constexpr const char* kMemoryDatabaseName = "vobbin-memory.db";
inline constexpr const char* kUserProfileName = "user-profile.json";
inline constexpr const char* kSleepQueueFullText = "睡眠期间最多保留 30 条留言。";
inline constexpr int kSleepQueueLimit = 30;
inline constexpr size_t kProfileFileCap = 65536;

struct UserProfile {
  std::string nickname;  // "" when none is known
  bool askedNickname = false;
  bool operator==(const UserProfile&) const = default;
};

// Yesterday's (or any parsed) mood row: the content as stored and its pieces.
struct PendingMood {
  std::string rawContent;
  std::string day;    // "yyyy-MM-dd"
  std::string state;  // "open" or "asked"
  std::string text;
  bool operator==(const PendingMood&) const = default;
};

struct QueuedMessage {
  std::string id;  // lower-case UUID, as stored
  std::string content;
  bool operator==(const QueuedMessage&) const = default;
};

// "role", "content" and, when present, "reasoningContent".
using HistoryItem = std::map<std::string, std::string>;

struct EnqueueResult {
  bool ok = false;
  std::string id;                    // "" unless ok
  std::optional<std::string> error;  // the full-queue text; nothing for a storage failure
};

// What one user message taught (the text rules' findings).
struct TurnFacts {
  std::vector<Memory> memories;          // extractLocalMemories
  bool answersPendingMood = false;       // isMoodResolutionReply
  std::optional<std::string> todayMood;  // extractLocalTempMood
};

// What a gateway request needs from the memory.
struct TurnContext {
  std::optional<PendingMood> pendingMood;  // yesterday's mood as loaded (before it was resolved)
  std::vector<Memory> memories;            // the newest 40, after the new ones were saved
  std::vector<HistoryItem> history;        // the last 40 stored items, when asked for
};

class MemoryDatabase {
 public:
  MemoryDatabase(std::string directory, LocalClock clock = LocalClock::system());

  const std::string& directory() const { return directory_; }
  const LocalClock& clock() const { return clock_; }
  std::string databasePath() const;
  std::string profilePath() const;

  // Memories, newest first; the limit is clamped to 1...50. Mood rows included.
  std::vector<Memory> loadUserMemories(int64_t limit) const;
  // A like removes the same phrase's dislike and the reverse; keeps the 45
  // most recently saved rows of the table.
  void saveLocalMemories(const std::vector<Memory>& memories) const;

  // Oldest first; the limit (clamped to 1...100) counts skipped rows too.
  std::vector<HistoryItem> loadLocalChatHistory(int64_t limit = 40) const;
  // The user row and the assistant row (texts cut to 4,000 characters) in one
  // transaction, then the 200-row trim. False when nothing was stored.
  bool appendLocalChatTurn(std::string_view userMessage, std::string_view assistantReply,
                           std::optional<std::string_view> reasoningContent = std::nullopt) const;
  // Empties the history and the sleep queue; memories, moods and profile stay.
  void clearLocalChatHistory() const;

  // Yesterday's mood row, whatever its state; prunes unparsable and older rows.
  std::optional<PendingMood> loadPendingLocalMood(int64_t nowMs) const;
  std::optional<PendingMood> loadPendingLocalMood() const { return loadPendingLocalMood(clock_.nowMs()); }
  // Today's mood replaces any earlier mood of the same day.
  void saveLocalTempMood(std::string_view moodText, int64_t nowMs) const;
  void saveLocalTempMood(std::string_view moodText) const { saveLocalTempMood(moodText, clock_.nowMs()); }
  // Deletes yesterday's mood row, if any.
  void resolveLocalPendingMood(int64_t nowMs) const;
  void resolveLocalPendingMood() const { resolveLocalPendingMood(clock_.nowMs()); }

  // The learning steps of a chat turn in one connection, their writes in one
  // transaction, in the turn's order: save the memories, load yesterday's
  // mood (pruning stale rows), resolve it when the message answers it, save
  // today's mood; then read the newest 40 memories and, with `withHistory`,
  // the last 40 history items. The same as the separate operations in turn.
  TurnContext learnFromTurn(const TurnFacts& facts, bool withHistory, int64_t nowMs) const;
  TurnContext learnFromTurn(const TurnFacts& facts, bool withHistory) const {
    return learnFromTurn(facts, withHistory, clock_.nowMs());
  }

  // The chat page's opening list: (awake) the check-in for yesterday's open
  // mood, the last 40 history items ("queued": false), then the queued
  // messages ("queued": true, "id").
  std::vector<Json> prepareLocalOpenChatHistory(bool isSleeping, int64_t nowMs) const;
  std::vector<Json> prepareLocalOpenChatHistory(bool isSleeping) const {
    return prepareLocalOpenChatHistory(isSleeping, clock_.nowMs());
  }

  // Oldest first.
  std::vector<QueuedMessage> loadLocalSleepQueue() const;
  // Refuses a full queue (30) with kSleepQueueFullText; stores the first
  // 1,400 characters. ok only when the message was stored.
  EnqueueResult enqueueLocalSleepMessage(std::string_view text) const;
  void clearLocalSleepQueue(const std::vector<std::string>& ids) const;
  // After the overnight flush was answered: the messages as user rows (now+i),
  // the reply as one assistant row (now+n+1) and the deletion of exactly those
  // queued messages, in one transaction. False keeps the queue and adds nothing.
  bool storeFlushedBatch(const std::vector<QueuedMessage>& messages, std::string_view reply) const;

  // Reconciles the database row and user-profile.json, repairing either side.
  UserProfile loadUserProfile() const;
  // Stores the normalised nickname (an empty one keeps the stored nickname)
  // with the asked flag set: row first, then the mirror file.
  UserProfile saveUserNickname(std::string_view nickname) const;
  void markAskedNickname() const;

 private:
  std::optional<sqlite::Connection> openDatabase() const;
  bool prepareDatabaseFile() const;
  // The new name of the file, or nullopt when it could not be moved.
  std::optional<std::string> moveDamagedDatabaseAside() const;
  std::optional<PendingMood> scanPendingMood(sqlite::Connection& db, int64_t nowMs) const;
  std::optional<UserProfile> readProfileFromSQLite() const;
  void writeProfileSQLite(const UserProfile& profile, int64_t nowMs) const;
  std::optional<UserProfile> readProfileFromJSON() const;
  void writeProfileJSON(const UserProfile& profile, int64_t nowMs) const;
  void writeProfile(const UserProfile& profile) const;

  std::string directory_;
  LocalClock clock_;
};

}  // namespace vobbin
