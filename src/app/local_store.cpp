/*
 * Keeps the companion document and the reminders as JSON files in one directory. Construction
 * tidies the directory and reads the companion files that parse; accept then marks one of them by
 * index as the accepted text, and each successful save puts its own document in that place. A save
 * writes the accepted text to the backup before it replaces the main file, so the backup holds the
 * version before the current one. Documents are validated and measured before the disk is touched.
 */
#include "app/local_store.h"

#include "common/files.h"
#include "platform/application.h"

namespace vobbin {

namespace {

Error storeError(int code) { return Error{kStoreErrorDomain, code, {}}; }
Error serializationError() { return Error{"NSCocoaErrorDomain", 3851, {}}; }

// The compact form is measured first: the pretty form grows with the nesting
// on every line, so an oversized document is refused before it is built.
Status fitsCap(const Json& document, int code) {
  auto compact = toCompactJson(document);
  if (!compact) return serializationError();
  if (compact->size() > kCompanionFileCap) return storeError(code);
  return {};
}

}  // namespace

LocalStore::LocalStore(const platform::ProcessInfo& process, const platform::Bundle& bundle)
    : LocalStore(platform::resolveDataDirectory(process, bundle)) {}

LocalStore::LocalStore(std::string directory) : directory_(std::move(directory)) {
  tidyPrivateDirectory(directory_);
  readCandidates();
}

std::string LocalStore::companionPath() const { return joinPath(directory_, "companion.json"); }
std::string LocalStore::backupPath() const { return joinPath(directory_, "companion.backup.json"); }
std::string LocalStore::remindersPath() const { return joinPath(directory_, "reminders.json"); }

void LocalStore::readCandidates() {
  for (const auto& path : {companionPath(), backupPath()}) {
    auto bytes = readFileCapped(path, kCompanionFileCap);
    if (!bytes) continue;
    // A file that is too large, missing or unparsable leaves no gap: if only the backup parses, it
    // is candidate 0.
    if (auto object = parseJsonObject(*bytes)) candidates_.push_back(std::move(*object));
  }
}

void LocalStore::accept(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(candidates_.size())) return;
  // If serialisation fails, accepted_ becomes empty and the next save writes no backup.
  accepted_ = toCompactJson(candidates_[static_cast<size_t>(index)]);
}

Status LocalStore::save(const Json& document) {
  auto version = readInteger(document, "schemaVersion");
  if (!version || *version != 1 || !readObject(document, "config") || !readObject(document, "life")) {
    return storeError(1);
  }
  if (Status fits = fitsCap(document, 2); !fits) return fits;
  auto bytes = toPrettyJson(document);
  if (!bytes) return serializationError();
  // Indentation can push a document over the cap although its compact form passed. Loading applies
  // the same cap, so a larger file could not be read back.
  if (bytes->size() > kCompanionFileCap) return storeError(2);
  if (Status made = createDirectories(directory_); !made) return made;
  // With nothing accepted yet, an existing backup stays as it is. A failed backup write ends the
  // save with companion.json untouched.
  if (accepted_) {
    if (Status backedUp = writeFileAtomic(backupPath(), *accepted_); !backedUp) return backedUp;
  }
  if (Status written = writeFileAtomic(companionPath(), *bytes); !written) return written;
  // Changed only after both writes succeeded, so a failed save still has the earlier text to back
  // up next time.
  accepted_ = std::move(*bytes);
  return {};
}

std::vector<Json> LocalStore::loadReminders() const {
  auto bytes = readFileCapped(remindersPath(), kCompanionFileCap);
  if (!bytes) return {};
  auto object = parseJsonObject(*bytes);
  if (!object) return {};
  auto items = readObjectList(*object, "items");
  if (!items) return {};
  if (items->size() > kRemindersCap) items->resize(kRemindersCap);
  return std::move(*items);
}

Status LocalStore::saveReminders(std::vector<Json> items) {
  // Trimming comes before the size check, so with 130 items the last 30 do not count towards the
  // cap.
  if (items.size() > kRemindersCap) items.resize(kRemindersCap);
  Json document = {{"schemaVersion", 1}, {"items", Json(std::move(items))}};
  if (Status fits = fitsCap(document, 3); !fits) return fits;
  auto bytes = toPrettyJson(document);
  if (!bytes) return serializationError();
  if (bytes->size() > kCompanionFileCap) return storeError(3);
  if (Status made = createDirectories(directory_); !made) return made;
  return writeFileAtomic(remindersPath(), *bytes);
}

}  // namespace vobbin
