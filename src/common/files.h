// File helpers: capped reads, atomic replacements, private (secret) files.
//
// Everything we write is for this user alone: files are 0600 and the folders
// we make 0700, whatever the umask.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vobbin {

// Reads the whole regular file; nullopt when it cannot be read, is not a
// regular file, or holds more than `cap` bytes. The cap is checked before
// the content is read in full. A link in the last component is not followed,
// and a pipe or device is never waited on.
std::optional<std::string> readFileCapped(const std::string& path, size_t cap);

// Reads `relative` beneath the folder `root` as readFileCapped does, and
// refuses every path that leaves the folder or passes through a link on the
// way (a link to a folder inside it included).
std::optional<std::string> readFileBeneath(const std::string& root, std::string_view relative, size_t cap);
// The same through one open per path segment, none following a link: what
// readFileBeneath falls back to where the kernel lacks openat2.
std::optional<std::string> readFileBeneathBySegments(const std::string& root, std::string_view relative, size_t cap);

// Creates the directory and its parents (mode 0700 for new ones).
Status createDirectories(const std::string& path);

// Replaces `path` with `bytes` atomically, mode 0600: a temporary file beside
// it is written, flushed and renamed over it, and the folder is flushed after
// the rename. On failure the old file is intact.
Status writeFileAtomic(const std::string& path, std::string_view bytes);

// Replaces `path` with `bytes`, mode 0600: the file is created exclusively in
// a fresh 0700 folder beside `path` and renamed into place.
Status writePrivateFileAtomic(const std::string& path, std::string_view bytes);

// Leftovers older than this are taken for an interrupted write; a younger one
// may belong to a write still under way in another process.
inline constexpr double kLeftoverMinimumAgeSeconds = 60;

// For a folder of ours at start: when it exists, is a real folder and belongs
// to this user, it is made 0700 and the temporary names the writers above
// leave when a process ends between create and rename (".<name>.tmp-XXXXXX"
// files, ".private-XXXXXX" folders) are removed, if at least
// `minimumAgeSeconds` old. Returns how many were removed.
size_t tidyPrivateDirectory(const std::string& path, double minimumAgeSeconds = kLeftoverMinimumAgeSeconds);

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

// Joins two path pieces with one "/".
std::string joinPath(std::string_view base, std::string_view name);
// The last component of a path.
std::string baseName(std::string_view path);
// The folder part of a path ("." for a bare name).
std::string parentPath(std::string_view path);

}  // namespace vobbin
