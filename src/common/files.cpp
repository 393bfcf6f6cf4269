/*
 * Reads files under a size cap and replaces them through a temporary file that is renamed over the
 * target. Both read routes, by plain path and beneath a root folder, end in one routine that
 * checks the open descriptor and closes it. Both writers share one finishing step that owns the
 * descriptor and the temporary name, and the tidy pass recognises exactly the names those writers
 * generate, so the patterns on the two sides must change together. Small path helpers decide where
 * the temporary files go.
 */
#include "common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace vobbin {

// Keeps the errno value as the code and puts `what` before the system's text, as in "/a: No such
// file or directory".
Error Error::posix(int err, std::string what) {
  std::string text = std::strerror(err);
  if (!what.empty()) text = what + ": " + text;
  return Error{kPosixDomain, err, std::move(text)};
}

namespace {

// Reads the open descriptor whole and closes it. Only a regular file is read:
// opened without blocking, a pipe or device ends here.
std::optional<std::string> readOpenFile(int fd, size_t cap) {
  struct stat st {};
  // Checking the descriptor and not the path means the file examined is the one that gets read,
  // even if the name is replaced meanwhile. A size equal to the cap is accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    // Reads until end of file and does not rely on the reported size, which may change during the
    // read. The cap check after each append limits the excess held in memory to one buffer.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > cap) {  // the file grew while being read
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// O_NONBLOCK keeps the open of a pipe from waiting for a writer, and O_NOFOLLOW refuses a link in
// the last component only; links earlier in a path need the beneath variants.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// -1 with errno ENOSYS (or EPERM under a filter that forbids the call) when
// the kernel cannot do it.
int openBeneathAt(int rootFd, const std::string& relative) {
  // Zeroed because openat2 rejects a non-zero mode when no file is being created.
  struct open_how how {};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
}

// One open per segment, none of them following a link; ".." is refused.
int openBySegmentsAt(int rootFd, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return -1;
  // The loop closes each folder as it steps down, so it works on a duplicate and leaves the
  // caller's descriptor open.
  int dir = ::dup(rootFd);
  if (dir < 0) return -1;
  for (;;) {
    size_t slash = relative.find('/');
    std::string segment(relative.substr(0, slash));
    bool last = slash == std::string_view::npos;
    if (segment == "..") break;
    // Empty and "." segments are skipped, so "a//./b" opens a, then b. A path ending in one, such
    // as "a/", names no file and fails.
    if (segment.empty() || segment == ".") {
      if (last) break;
      relative.remove_prefix(slash + 1);
      continue;
    }
    // Intermediate segments must be real folders; the last one gets the read flags, and its type
    // is checked later by readOpenFile.
    int next = ::openat(dir, segment.c_str(), last ? kReadFlags : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (last || next < 0) return next;
    dir = next;
    relative.remove_prefix(slash + 1);
  }
  ::close(dir);
  return -1;
}

// Opens the root, lets `open` resolve the relative path from it, and passes the result to
// readOpenFile. The root itself may be a link, since its open lacks O_NOFOLLOW.
template <class Open>
std::optional<std::string> readBeneath(const std::string& root, std::string_view relative, size_t cap, Open open) {
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return std::nullopt;
  int fd = open(rootFd, relative);
  ::close(rootFd);
  if (fd < 0) return std::nullopt;
  return readOpenFile(fd, cap);
}

}  // namespace

std::optional<std::string> readFileCapped(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return std::nullopt;
  return readOpenFile(fd, cap);
}

std::optional<std::string> readFileBeneath(const std::string& root, std::string_view relative, size_t cap) {
  return readBeneath(root, relative, cap, [](int rootFd, std::string_view path) {
    std::string text(path);
    int fd = openBeneathAt(rootFd, text);
    // errno is tested here, before readBeneath closes the root and may overwrite it. Other errors,
    // such as a path leaving the root, are final and get no second attempt.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = openBySegmentsAt(rootFd, text);
    return fd;
  });
}

std::optional<std::string> readFileBeneathBySegments(const std::string& root, std::string_view relative, size_t cap) {
  return readBeneath(root, relative, cap, openBySegmentsAt);
}

Status createDirectories(const std::string& path) {
  if (path.empty()) return Error::posix(ENOENT, path);
  if (isDirectory(path)) return {};
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b" once no
    // further slash is found.
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    // EEXIST is accepted for parents already present or made by another process at the same
    // moment. It also covers a plain file of that name, which the check after the loop catches.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Error::posix(errno, prefix);
  }
  if (!isDirectory(path)) return Error::posix(ENOTDIR, path);
  return {};
}

namespace {

Status writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than offered, so the pointer and the remaining count advance by
    // what was accepted.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::posix(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Makes a rename in the folder durable. The new file is in place whatever
// this says; a file system that cannot flush a folder (EINVAL) has nothing
// more to do, so the result is not reported.
void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes `bytes` to the open temporary file, sets its mode, flushes and closes
// it, renames it to `target` and flushes the target's folder; the temporary
// file is removed on failure.
Status finishAndRename(int fd, const std::string& tmp, const std::string& target, std::string_view bytes) {
  // Each step runs only if the earlier ones succeeded, so the first error is the one returned.
  // Flushing before the rename keeps a crash from leaving the target name on incomplete data.
  Status written = writeAll(fd, bytes);
  // fchmod is not subject to the umask, unlike the mode given at creation.
  if (written.ok() && ::fchmod(fd, 0600) != 0) written = Error::posix(errno, tmp);
  if (written.ok() && ::fsync(fd) != 0) written = Error::posix(errno, tmp);
  // The close runs even after a failure so the descriptor is not leaked, but its error counts only
  // if nothing failed before.
  if (::close(fd) != 0 && written.ok()) written = Error::posix(errno, tmp);
  if (written.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) written = Error::posix(errno, target);
  if (written.ok()) {
    syncFolder(parentPath(target));
  } else {
    ::unlink(tmp.c_str());
  }
  return written;
}

// mkstemp/mkdtemp fill in the pattern in place.
std::vector<char> patternBuffer(const std::string& pattern) {
  // The C functions write into the array, so it must be modifiable and end in a zero byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return buffer;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  // A unique temporary name in the same folder keeps the rename atomic.
  auto buffer = patternBuffer(joinPath(parentPath(path), "." + baseName(path) + ".tmp-XXXXXX"));
  int fd = ::mkstemp(buffer.data());
  if (fd < 0) return Error::posix(errno, path);
  return finishAndRename(fd, buffer.data(), path, bytes);
}

Status writePrivateFileAtomic(const std::string& path, std::string_view bytes) {
  auto buffer = patternBuffer(joinPath(parentPath(path), ".private-XXXXXX"));
  if (::mkdtemp(buffer.data()) == nullptr) return Error::posix(errno, path);  // mode 0700
  std::string folder(buffer.data());
  std::string tmp = joinPath(folder, "file");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // finishAndRename either moves the file out or unlinks it, so the folder is empty by the time
  // rmdir runs.
  Status written = fd < 0 ? Status(Error::posix(errno, tmp)) : finishAndRename(fd, tmp, path, bytes);
  ::rmdir(folder.c_str());
  return written;
}

namespace {

bool isMkstempSuffix(std::string_view text) {
  if (text.size() != 6) return false;
  for (unsigned char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// ".<name>.tmp-XXXXXX", as writeFileAtomic makes them.
bool isAtomicWriteLeftover(std::string_view name) {
  constexpr std::string_view kTag = ".tmp-";
  // The shortest match has 13 characters, such as ".a.tmp-Ab12Cd": a dot, one name character, the
  // tag and six suffix characters.
  if (name.size() < 1 + 1 + kTag.size() + 6 || name.front() != '.') return false;
  return name.substr(name.size() - 6 - kTag.size(), kTag.size()) == kTag && isMkstempSuffix(name.substr(name.size() - 6));
}

// ".private-XXXXXX", as writePrivateFileAtomic makes them.
bool isPrivateWriteLeftover(std::string_view name) {
  constexpr std::string_view kTag = ".private-";
  return name.size() == kTag.size() + 6 && name.substr(0, kTag.size()) == kTag && isMkstempSuffix(name.substr(kTag.size()));
}

// Age from the last modification, negative when that time lies in the future; the tidy pass then
// keeps the entry for any minimum of zero or more.
double ageSeconds(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) + (now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
}

// Removes the files of a leftover private folder, then the folder; the
// folder holds only the one temporary file, so nothing is walked deeper.
bool removePrivateLeftover(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // After fdopendir succeeds the stream owns the descriptor and closedir closes it; only the
  // failure branch closes it directly.
  if (DIR* dir = ::fdopendir(fd)) {
    while (dirent* entry = ::readdir(dir)) {
      std::string_view inner = entry->d_name;
      if (inner != "." && inner != "..") ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
  } else {
    ::close(fd);
  }
  // Fails if anything remains inside, such as a subfolder, and the leftover is then not counted as
  // removed.
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

size_t tidyPrivateDirectory(const std::string& path, double minimumAgeSeconds) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return 0;
  }
  // Made by an earlier build, or under a wide umask.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  // Names are collected first and removed afterwards, so the folder does not change while readdir
  // walks it. They are copied because the next readdir may reuse the entry.
  std::vector<std::pair<std::string, bool>> leftovers;  // name, is a private folder
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    bool file = isAtomicWriteLeftover(name);
    bool folder = !file && isPrivateWriteLeftover(name);
    if (!file && !folder) continue;
    struct stat entrySt {};
    // The entry itself is examined, not a link's target, so a link bearing a leftover's name fails
    // the type test and stays.
    if (::fstatat(::dirfd(dir), entry->d_name, &entrySt, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (file ? !S_ISREG(entrySt.st_mode) : !S_ISDIR(entrySt.st_mode)) continue;
    if (ageSeconds(entrySt) < minimumAgeSeconds) continue;
    leftovers.emplace_back(std::string(name), folder);
  }
  size_t removed = 0;
  for (const auto& [name, folder] : leftovers) {
    bool gone = folder ? removePrivateLeftover(::dirfd(dir), name.c_str()) : ::unlinkat(::dirfd(dir), name.c_str(), 0) == 0;
    removed += gone ? 1 : 0;
  }
  ::closedir(dir);
  return removed;
}

// stat follows links here and in the two tests below: a link to a folder counts as a folder, and a
// dangling link as absent.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "a/" and "/b" give "a/b". With an empty base the name is returned unchanged, leading slashes
// included.
std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  out.append(name.substr(skip));
  return out;
}

// Trailing slashes are ignored, so "/a/b/" gives "b"; "/" alone gives an empty string.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/a/b/" gives "/a" and "/a" gives "/". The "." for a bare name lets the writers put their
// temporary file in the current folder.
std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace vobbin
