// Descriptor-relative file-system helpers. Nothing here follows a symbolic
// link below the folder it starts from.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.h"
#include "status.h"

namespace vobbin::tools {

// Splits text at `separator` and drops empty pieces.
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);
// Splits a path at "/" and drops empty pieces.
std::vector<std::string> splitPath(std::string_view path);
// The folder part ("." for a bare name) and the last piece of a path, trailing "/" ignored.
std::pair<std::string, std::string> splitLastPiece(const std::string& path);
// Joins pieces with "/" ("." for none).
std::string joinPieces(const std::vector<std::string>& pieces, size_t count);

// Opens a folder given by the caller (links in `path` are followed).
Result<UniqueFd> openFolder(const std::string& path);
// Opens `name` inside `dirFd` as a folder; refuses a link.
Result<UniqueFd> openSubfolder(int dirFd, const std::string& name, const std::string& shownPath);

// The names in an open folder but "." and "..", sorted.
Result<std::vector<std::string>> listFolder(int dirFd, const std::string& shownPath);

// Removes `name` inside `dirFd` and, for a folder, everything below it;
// links are removed, never followed. Folders without write permission are
// opened up first, so a read-only tree of ours can still go.
Status removeTreeAt(int dirFd, const std::string& name);
// removeTreeAt for a path; a missing path is success.
Status removeTree(const std::string& path);

// Whether the symbolic link `target`, stored in the folder `linkFolder`
// (pieces below the tree root `rootFd`), resolves to a place inside the
// tree. Links met on the way are followed inside the tree; an absolute
// target, a ".." above the root or more than 40 hops count as leaving. A
// target that does not exist is judged by the pieces it names.
bool linkStaysInside(int rootFd, std::vector<std::string> linkFolder, std::string_view target);

// Reads the regular file `relPath` below `dirFd` (links refused at every
// step) when it holds at most `cap` bytes.
Result<std::string> readFileBelow(int dirFd, const std::string& relPath, size_t cap);

// Reads a regular file given by the caller (links followed) of at most `cap` bytes.
Result<std::string> readFile(const std::string& path, size_t cap);
// Reads the rest of an open regular file of at most `cap` bytes.
Result<std::string> readOpenFile(int fd, const std::string& shownPath, size_t cap);

// Replaces `name` in `dirFd` with `bytes` and `mode`: a temporary file beside
// it is written, flushed and renamed over it.
Status writeFileAtomicAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode,
                         const std::string& shownPath);

// Writes every byte, retrying short writes.
Status writeAll(int fd, const char* data, size_t size, const std::string& shownPath);

}  // namespace vobbin::tools
