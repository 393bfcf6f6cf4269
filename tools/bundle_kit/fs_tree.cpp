/*
 * Reads, writes, lists and removes files relative to open folder descriptors, and decides whether
 * a link target stays below a root. readFileBelow and removeTreeAt descend one piece at a time
 * through openSubfolder, which does not follow links, so a link inside the tree cannot redirect
 * them. linkStaysInside instead follows links itself, piece by piece, to see where they lead. Both
 * file readers end in readOpenFile, which applies the type and size rules. The shown path passed
 * around serves only for error messages.
 */
#include "fs_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace vobbin::tools {

namespace {

constexpr int kMaxRemoveDepth = 512;
constexpr int kMaxLinkHops = 40;

// Handles children before the folder itself, since only an empty folder can be removed. A name
// that is missing, or vanishes before its unlink, counts as removed; a link is unlinked, not
// followed.
Status removeTreeAtDepth(int dirFd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : Status(systemError(errno, name));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return systemError(errno, name);
    return {};
  }
  // Each level keeps a descriptor open and a stack frame in use, so the depth is bounded.
  if (depth > kMaxRemoveDepth) return toolError(name + ": folders nested too deep to remove");
  // Listing and unlinking children needs owner read, write and search permission.
  if ((st.st_mode & 0700) != 0700) ::fchmodat(dirFd, name.c_str(), (st.st_mode & 07777) | 0700, 0);
  auto sub = openSubfolder(dirFd, name, name);
  if (!sub.ok()) return sub.error();
  auto names = listFolder(sub.value().get(), name);
  if (!names.ok()) return names.error();
  for (const auto& child : names.value()) {
    Status removed = removeTreeAtDepth(sub.value().get(), child, depth + 1);
    if (!removed.ok()) return removed;
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return systemError(errno, name);
  return {};
}

std::string randomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[10];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(::rand());
  }
  std::string out;
  // The - 1 leaves out the terminating NUL, so the index runs from 0 to 61.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return out;
}

}  // namespace

std::vector<std::string> splitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    // Empty pieces are dropped here: splitting "/a//b/" at '/' gives {a, b}, and empty text gives
    // an empty list.
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string> splitPath(std::string_view path) { return splitNonEmpty(path, '/'); }

// "a/b/" gives {a, b}, "x" gives {., x}, "/x" gives {/, x}, and "/" gives "/" with an empty last
// piece.
std::pair<std::string, std::string> splitLastPiece(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {".", trimmed};
  return {slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

Result<std::vector<std::string>> listFolder(int dirFd, const std::string& shownPath) {
  // closedir also closes the descriptor behind the stream, so the stream gets a duplicate and
  // dirFd stays open for the caller.
  int listFd = ::dup(dirFd);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr) {
    int err = errno;
    if (listFd >= 0) ::close(listFd);
    return systemError(err, shownPath);
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinPieces(const std::vector<std::string>& pieces, size_t count) {
  if (count == 0) return ".";
  std::string out;
  for (size_t i = 0; i < count && i < pieces.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += pieces[i];
  }
  return out;
}

Result<UniqueFd> openFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError(errno, path);
  return UniqueFd(fd);
}

Result<UniqueFd> openSubfolder(int dirFd, const std::string& name, const std::string& shownPath) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Opening a link with O_NOFOLLOW can fail as ELOOP; it is reported like any other non-folder.
  if (fd < 0) return systemError(errno == ELOOP ? ENOTDIR : errno, shownPath);
  return UniqueFd(fd);
}

Status removeTreeAt(int dirFd, const std::string& name) { return removeTreeAtDepth(dirFd, name, 0); }

Status removeTree(const std::string& path) {
  auto pieces = splitPath(path);
  // "/" and an empty path have no pieces, and "." or ".." does not name an entry that can be
  // removed from its parent.
  if (pieces.empty() || pieces.back() == "." || pieces.back() == "..") return toolError("refusing to remove " + path);
  std::string parent = path.front() == '/' ? "/" : ".";
  // "/a/b/c" opens "/a/b" and removes c there. A parent that does not exist means there is nothing
  // to remove.
  if (pieces.size() > 1) parent = (path.front() == '/' ? "/" : "") + joinPieces(pieces, pieces.size() - 1);
  auto parentFd = openFolder(parent);
  if (!parentFd.ok()) return parentFd.error().code == ENOENT ? Status() : Status(parentFd.error());
  return removeTreeAt(parentFd.value().get(), pieces.back());
}

// stack starts as the pieces of the folder holding the link and tracks the resolved position below
// the root; pending holds what is still to walk. From {a}, "../b" ends at {b}, while "../../b"
// meets an empty stack at the second ".." and is refused.
bool linkStaysInside(int rootFd, std::vector<std::string> stack, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto first = splitPath(target);
  std::deque<std::string> pending(first.begin(), first.end());
  int hops = 0;
  bool missing = false;  // past a piece that does not exist: judged by name alone
  while (!pending.empty()) {
    std::string piece = std::move(pending.front());
    pending.pop_front();
    if (piece == ".") continue;
    if (piece == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(piece);
    if (missing) continue;
    struct stat st {};
    std::string here = joinPieces(stack, stack.size());
    if (::fstatat(rootFd, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      missing = true;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // Ends link loops: the 41st link followed is refused.
      if (++hops > kMaxLinkHops) return false;
      std::string next(4096, '\0');
      ssize_t n = ::readlinkat(rootFd, here.c_str(), next.data(), next.size());
      if (n <= 0 || static_cast<size_t>(n) >= next.size()) return false;
      next.resize(static_cast<size_t>(n));
      if (next.front() == '/') return false;
      // The link's own name gives way to its target, which is read from the folder that holds the
      // link, and the rest of the path follows after it. If b links to c, then b/x goes on as c/x.
      stack.pop_back();
      auto more = splitPath(next);
      pending.insert(pending.begin(), more.begin(), more.end());
    } else if (!S_ISDIR(st.st_mode) && !pending.empty()) {
      missing = true;  // a file used as a folder: the kernel stops here
    }
  }
  return true;
}

Result<std::string> readFileBelow(int dirFd, const std::string& relPath, size_t cap) {
  auto pieces = splitPath(relPath);
  if (pieces.empty()) return toolError(relPath + ": not a file");
  UniqueFd current;
  int at = dirFd;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto next = openSubfolder(at, pieces[i], relPath);
    if (!next.ok()) return next.error();
    current = std::move(next.value());
    at = current.get();
  }
  // O_NONBLOCK keeps the open from hanging on a fifo with no writer; readOpenFile then refuses it.
  UniqueFd file(::openat(at, pieces.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return systemError(errno, relPath);
  return readOpenFile(file.get(), relPath, cap);
}

Result<std::string> readFile(const std::string& path, size_t cap) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return systemError(errno, path);
  return readOpenFile(file.get(), path, cap);
}

Result<std::string> readOpenFile(int fd, const std::string& shownPath, size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(errno, shownPath);
  if (!S_ISREG(st.st_mode)) return toolError(shownPath + ": not a regular file");
  // Checked before reserving memory, and again while reading because the file may grow meanwhile.
  if (static_cast<uint64_t>(st.st_size) > cap) return toolError(shownPath + ": file too large");
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno, shownPath);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > cap) return toolError(shownPath + ": file too large");
  }
  return out;
}

Status writeAll(int fd, const char* data, size_t size, const std::string& shownPath) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno, shownPath);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Readers of name see either the old file or the complete new one, because the bytes go to a
// temporary file in the same folder, which the rename then puts in place.
Status writeFileAtomicAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode,
                         const std::string& shownPath) {
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = "." + name + ".tmp-" + randomSuffix();
    fd.reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return systemError(errno, shownPath);
  }
  if (!fd) return systemError(EEXIST, shownPath);
  Status written = writeAll(fd.get(), bytes.data(), bytes.size(), shownPath);
  if (written.ok() && ::fchmod(fd.get(), mode) != 0) written = systemError(errno, shownPath);
  // The data has to reach the disk before the rename; otherwise a crash could leave name pointing
  // at an incomplete file.
  if (written.ok() && ::fsync(fd.get()) != 0) written = systemError(errno, shownPath);
  if (::close(fd.release()) != 0 && written.ok()) written = systemError(errno, shownPath);
  if (written.ok() && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    written = systemError(errno, shownPath);
  }
  if (!written.ok()) ::unlinkat(dirFd, tmp.c_str(), 0);
  return written;
}

}  // namespace vobbin::tools
