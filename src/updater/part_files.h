// The working folder and the three files of a package in it: the part file
// (bytes 0 .. n-1 of the package), its metadata and the finished package.
//
// The folder is private to the user: made 0700, and refused when it is a
// link, belongs to someone else or others may write to it. Files are made
// 0600 and never opened through a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "updater/update_records.h"

namespace vobbin::updater {

struct PackagePaths {
  std::string part;
  std::string meta;
  std::string final;
};

// `filename` is a bare name (safeFilename).
PackagePaths packagePaths(const std::string& folder, const std::string& filename);

// What the metadata beside a part file says it belongs to.
struct PartMeta {
  std::string version;
  std::string sha256;
  int64_t size = 0;
  bool operator==(const PartMeta&) const = default;
};

std::string encodePartMeta(const PartMeta& meta);
// Needs all three keys with their types; nullopt otherwise.
std::optional<PartMeta> decodePartMeta(std::string_view text);

// $XDG_CACHE_HOME (when absolute, else ~/.cache) + the data directory name +
// "vobbin-update". `environment` answers one variable.
std::string defaultWorkingFolder(const std::optional<std::string>& xdgCacheHome, const std::string& homeDirectory,
                                 const std::string& dataDirectoryName);

// Makes the folder (parents 0755, the folder 0700) when missing; fails when
// it cannot be made or is refused (link, not the user's, group or others may
// write to it). An existing folder of the user's is narrowed to 0700.
Status prepareWorkingFolder(const std::string& folder);
// The folder exists and would not be refused; makes nothing.
bool isUsableWorkingFolder(const std::string& folder);

// The byte count of a part file of `info` that may be resumed, else 0: the
// part file and its metadata exist, the metadata matches the update's
// version, digest and size exactly, and the part is not empty and not
// longer than a known size. Reads only.
int64_t existingResumableBytes(const std::string& folder, const UpdateInfo& info);

// Writes the metadata file (0600, atomically).
Status writePartMeta(const std::string& path, const PartMeta& meta);
// Replaces `path` with an empty 0600 file.
Status recreateEmptyFile(const std::string& path);
// Removes a file or link; a missing one is not an error.
Status removeFile(const std::string& path);
// A regular file (links not followed) exists there.
bool regularFileExists(const std::string& path);
std::optional<int64_t> regularFileSize(const std::string& path);

// Write handle on a part file.
class PartFile {
 public:
  PartFile() = default;
  ~PartFile();
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Opens an existing part file for writing at byte `offset`, its end in the
  // normal case; bytes past it are cut off.
  static Result<PartFile> openAt(const std::string& path, int64_t offset);
  // Creates or empties the file and opens it for writing at byte 0.
  static Result<PartFile> create(const std::string& path);

  bool isOpen() const { return fd_ >= 0; }
  // Appends every byte or fails with the system's error.
  Status append(std::string_view bytes);
  // Flushes to disk and closes; failures are ignored.
  void syncAndClose();
  // Closes without waiting for the disk.
  void close();

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The text of a system error number, as the user sees it.
std::string systemErrorText(int err);

}  // namespace vobbin::updater
