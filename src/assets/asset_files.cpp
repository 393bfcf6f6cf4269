/*
 * Copies, moves, lists and removes files and folder trees. The recursive work uses open folder
 * descriptors and names relative to them, opened with O_NOFOLLOW, so an entry swapped for a link
 * during the walk is refused, not followed. copyTree() and removeTree() open the top folder and
 * pass it to copyEntries() and removeEntries(), which list through forEachEntry() and call
 * themselves for subfolders. Failures come back as false or nullopt and nothing is rolled back: a
 * failed copy leaves what it has made so far.
 */
#include "assets/asset_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/files.h"
#include "common/text.h"

namespace vobbin {

namespace {

// Owns one descriptor and closes it on destruction. It accepts the -1 of a failed open, so callers
// check ok() before use.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number again after another
    // open has been given it.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool copyBytes(int in, int out, off_t size) {
  off_t left = size;
  while (left > 0) {
    // Null offsets make the call advance both files' own positions, so the read loop below carries
    // on where this one stopped: after 60000 of 100000 bytes it starts at byte 60000. That loop
    // runs to the end of the file, whatever `size` said.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // unsupported here, or the file shrank: finish with plain reads
    left -= n;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    const char* p = buffer;
    // A write may take less than it is given: if 40000 of 65536 bytes go out, the other 25536 go
    // round again.
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      p += w;
      n -= w;
    }
  }
}

bool copyFileAt(int fromDir, const char* name, int toDir) {
  // O_NONBLOCK keeps the open from hanging on a pipe; the fstat below then turns away whatever is
  // not a regular file.
  Fd in(::openat(fromDir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.ok()) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd out(::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!out.ok()) return false;
  if (!copyBytes(in.get(), out.get(), st.st_size)) return false;
  // Some file systems report a failed write only at close, so its result decides the copy's.
  return out.close();
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls visit(name, d_type) for every entry of the open folder but "." and
// "..", until it returns false; false then, and when the listing fails.
template <class Visit>
bool forEachEntry(int dirFd, Visit visit) {
  // closedir() closes the descriptor given to fdopendir(), so a duplicate is used and the caller
  // keeps its own. The two share one read position: list a given descriptor once.
  int listFd = ::dup(dirFd);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir() returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) ok = false;
      break;
    }
    if (isDotOrDotDot(entry->d_name)) continue;
    if (!visit(entry->d_name, entry->d_type)) {
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  return ok;
}

// Copies the entries of the open folder `from` into the open folder `to`.
bool copyEntries(int from, int to, int depth) {
  // The top folder is depth 0, so 65 levels are copied and a deeper tree fails the whole copy.
  if (depth > 64) return false;
  return forEachEntry(from, [&](const char* name, unsigned char type) {
    mode_t mode = 0;
    // Some file systems leave the type unknown, and a folder's mode is needed below; other entries
    // skip this extra call.
    if (type == DT_UNKNOWN || type == DT_DIR) {
      struct stat st {};
      if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      mode = st.st_mode;
      type = S_ISREG(mode) ? DT_REG : S_ISDIR(mode) ? DT_DIR : S_ISLNK(mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_REG) return copyFileAt(from, name, to);
    if (type == DT_DIR) {
      // The owner bits are added so that a read-only folder can still be filled: 0555 becomes
      // 0755.
      if (::mkdirat(to, name, (mode & 07777) | S_IRWXU) != 0) return false;
      Fd sub(::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Fd subTo(::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      return sub.ok() && subTo.ok() && copyEntries(sub.get(), subTo.get(), depth + 1);
    }
    // Links (which could lead out of the copy), sockets, pipes and devices
    // are not frames: skipped.
    return true;
  });
}

bool removeEntries(int dirFd, int depth) {
  if (depth > 64) return false;
  bool ok = true;
  bool listed = forEachEntry(dirFd, [&](const char* name, unsigned char) {
    if (::unlinkat(dirFd, name, 0) == 0) return true;
    // Unlinking a folder gives EISDIR on Linux and EPERM under POSIX. EPERM can also mean a file
    // that may not be removed; opening that as a folder then fails and clears `ok`.
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      return true;  // go on removing what can be removed
    }
    Fd sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.ok() || !removeEntries(sub.get(), depth + 1) || ::unlinkat(dirFd, name, AT_REMOVEDIR) != 0) ok = false;
    return true;
  });
  return listed && ok;
}

}  // namespace

// The qualified name reaches the free function; a bare one would find this method and call itself
// without end. The same holds for writeFileAtomic() below.
bool AssetFileOps::createDirectories(const std::string& path) { return vobbin::createDirectories(path).ok(); }

bool AssetFileOps::copyTree(const std::string& from, const std::string& to) {
  Fd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source.ok()) return false;
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return false;
  // mkdir fails on an existing `to`, so a copy is not merged into an older folder.
  if (::mkdir(to.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return false;
  Fd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return target.ok() && copyEntries(source.get(), target.get(), 0);
}

bool AssetFileOps::move(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Other errors are final, among them EEXIST for an occupied target and EXDEV for a move between
  // file systems.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without no-replace renames.
  if (pathIsOccupied(to)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool AssetFileOps::removeTree(const std::string& path) {
  struct stat st {};
  // A path that is already gone counts as removed. lstat sees a link itself, so the link is
  // unlinked and its target stays.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok() || !removeEntries(dir.get(), 0)) return false;
  dir.close();
  return ::rmdir(path.c_str()) == 0;
}

bool AssetFileOps::writeFileAtomic(const std::string& path, std::string_view bytes) {
  return vobbin::writeFileAtomic(path, bytes).ok();
}

std::shared_ptr<AssetFileOps> AssetFileOps::standard() {
  static const auto ops = std::make_shared<AssetFileOps>();
  return ops;
}

bool pathIsOccupied(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::vector<std::string>> listFolderNames(const std::string& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::nullopt;
  std::vector<std::string> names;
  if (!forEachEntry(dir.get(), [&](const char* name, unsigned char) {
        names.emplace_back(name);
        return true;
      })) {
    // A listing that breaks off yields nullopt, not the names so far; an empty folder yields an
    // empty vector.
    return std::nullopt;
  }
  return names;
}

std::string lowerFileName(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // A name with a stray 0xFF byte is not UTF-8 and takes the loop below, which leaves that byte as
  // it is.
  if (!ascii && isValidUtf8(name)) return toLowerRoot(name);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vobbin
