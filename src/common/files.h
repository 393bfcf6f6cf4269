// File helpers: capped reads, atomic replacements, private (secret) files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vobbin {

// Reads the whole regular file; nullopt when it cannot be read, is not a
// regular file, or holds more than `cap` bytes. The cap is checked before
// the content is read in full.
std::optional<std::string> readFileCapped(const std::string& path, size_t cap);

// Creates the directory and its parents (mode 0755 for new ones).
Status createDirectories(const std::string& path);

// Replaces `path` with `bytes` atomically: a temporary file beside it is
// written, flushed and renamed over it. On failure the old file is intact.
Status writeFileAtomic(const std::string& path, std::string_view bytes);

// Replaces `path` with `bytes`, mode 0600: the file is created exclusively in
// a fresh 0700 folder beside `path` and renamed into place.
Status writePrivateFileAtomic(const std::string& path, std::string_view bytes);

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
