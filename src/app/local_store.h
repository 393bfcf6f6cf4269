// The companion-state store: the data directory, the pet page's companion
// document (with one backup) and the reminders list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/data_directory.h"

namespace vobbin {

inline constexpr const char* kStoreErrorDomain = "Vobbin";
inline constexpr size_t kCompanionFileCap = 524288;
inline constexpr size_t kRemindersCap = 100;

class LocalStore {
 public:
  // Resolves the data directory (resolveDataDirectory) and reads the candidates; never fails.
  LocalStore(const platform::ProcessInfo& process, const platform::Bundle& bundle);
  explicit LocalStore(std::string directory);

  const std::string& directory() const { return directory_; }
  // The companion documents read at start: companion.json, then the backup.
  const std::vector<Json>& candidates() const { return candidates_; }
  const std::optional<std::string>& accepted() const { return accepted_; }

  // The pet page adopted candidate `index`; out-of-range indexes change nothing.
  void accept(int64_t index);
  // Codes 1 (not a companion document) and 2 (too large), or a write error.
  Status save(const Json& document);
  std::vector<Json> loadReminders() const;
  // Code 3 (too large), or a write error. Keeps the first 100 items.
  Status saveReminders(std::vector<Json> items);

  std::string companionPath() const;
  std::string backupPath() const;
  std::string remindersPath() const;

 private:
  void readCandidates();

  std::string directory_;
  std::optional<std::string> accepted_;
  std::vector<Json> candidates_;
};

}  // namespace vobbin
