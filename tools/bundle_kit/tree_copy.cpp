/*
 * Copies a file, link or folder tree through folder descriptors, so each entry is reached by name
 * from a folder already open, not by a full path looked up again. copyTree opens the two starting
 * folders and hands over to Copier, where copyEntry picks a handler by file type, and copyFolder
 * and copyContents recurse through each other. The first failure ends the walk and travels back as
 * a Status; entries already copied stay in place.
 */
#include "tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fd.h"
#include "fs_tree.h"

namespace vobbin::tools {

namespace {

// Each level of nesting holds two folder descriptors open until its contents are done, so depth
// costs descriptors as well as stack. The top folder counts as 0.
constexpr int kMaxDepth = 256;

// Keeps the permission and sticky bits and drops setuid and setgid: 06755 becomes 0755, while
// 01777 stays.
mode_t keptMode(mode_t mode) { return mode & 01777; }

Status copyBytes(int from, int to, const std::string& shown) {
  bool plain = false;  // copy_file_range unsupported here: fall back to read/write
  while (!plain) {
    // Null offsets make the call move both file positions, so the read/write loop below can carry
    // on from wherever this one stopped.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return systemError(errno, shown);
    plain = true;
  }
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno, shown);
    }
    if (n == 0) return {};
    Status w = writeAll(to, buffer.data(), static_cast<size_t>(n), shown);
    if (!w.ok()) return w;
  }
}

// Makes room for a non-folder at `name`: an existing file or link goes.
Status clearForFile(int dstDir, const std::string& name, const std::string& shown) {
  struct stat st {};
  // The name itself is examined, not what a link points to, so a link in the way is removed and
  // its target left alone.
  if (::fstatat(dstDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : Status(systemError(errno, shown));
  }
  if (S_ISDIR(st.st_mode)) return toolError(shown + ": a folder is in the way");
  if (::unlinkat(dstDir, name.c_str(), 0) != 0) return systemError(errno, shown);
  return {};
}

// Holds no state: `shown` carries the source path for messages and `depth` the nesting level.
class Copier {
 public:
  Status copyEntry(int srcDir, int dstDir, const std::string& srcName, const std::string& dstName,
                   const std::string& shown, int depth) {
    struct stat st {};
    if (::fstatat(srcDir, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return systemError(errno, shown);
    if (S_ISDIR(st.st_mode)) return copyFolder(srcDir, dstDir, srcName, dstName, st, shown, depth);
    if (S_ISLNK(st.st_mode)) return copyLink(srcDir, dstDir, srcName, dstName, st, shown);
    if (S_ISREG(st.st_mode)) return copyFile(srcDir, dstDir, srcName, dstName, st, shown);
    return toolError(shown + ": device, fifo or socket");
  }

  // Copies what `from` holds into `to`, then gives `to` the mode and times of `st`.
  Status copyContents(int from, int to, const struct stat& st, const std::string& shown, int depth) {
    if (depth > kMaxDepth) return toolError(shown + ": folders nested too deep");
    auto names = listFolder(from, shown);
    if (!names.ok()) return names.error();
    for (const auto& name : names.value()) {
      Status one = copyEntry(from, to, name, name, shown + "/" + name, depth + 1);
      if (!one.ok()) return one;
    }
    // Mode and times wait until the children are in: a source mode such as 0555 would block
    // creating them, and each new entry changes the folder's modification time.
    if (::fchmod(to, keptMode(st.st_mode)) != 0) return systemError(errno, shown);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(to, times);
    return {};
  }

 private:
  Status copyFolder(int srcDir, int dstDir, const std::string& srcName, const std::string& dstName,
                    const struct stat& st, const std::string& shown, int depth) {
    auto from = openSubfolder(srcDir, srcName, shown);
    if (!from.ok()) return from.error();
    // An existing name is accepted, which is what lets folders merge. A new folder starts as 0700
    // so that its owner can fill it; copyContents sets the final mode.
    if (::mkdirat(dstDir, dstName.c_str(), 0700) != 0 && errno != EEXIST) return systemError(errno, shown);
    auto to = openSubfolder(dstDir, dstName, shown);
    if (!to.ok()) return to.error();
    return copyContents(from.value().get(), to.value().get(), st, shown, depth);
  }

  Status copyLink(int srcDir, int dstDir, const std::string& srcName, const std::string& dstName,
                  const struct stat& st, const std::string& shown) {
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(srcDir, srcName.c_str(), target.data(), target.size());
    if (n < 0) return systemError(errno, shown);
    // readlinkat cuts a long target without an error, so a full buffer may be incomplete. The
    // longest target accepted is 4095 bytes.
    if (static_cast<size_t>(n) >= target.size()) return toolError(shown + ": link target too long");
    target.resize(static_cast<size_t>(n));
    Status cleared = clearForFile(dstDir, dstName, shown);
    if (!cleared.ok()) return cleared;
    if (::symlinkat(target.c_str(), dstDir, dstName.c_str()) != 0) return systemError(errno, shown);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return {};
  }

  Status copyFile(int srcDir, int dstDir, const std::string& srcName, const std::string& dstName,
                  const struct stat& st, const std::string& shown) {
    // The entry may have changed since copyEntry looked at it: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps the open from hanging on a fifo.
    UniqueFd from(::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from) return systemError(errno, shown);
    Status cleared = clearForFile(dstDir, dstName, shown);
    if (!cleared.ok()) return cleared;
    // O_EXCL makes this fail if something takes the name after clearForFile, and 0600 keeps the
    // file private until its mode is set.
    UniqueFd to(::openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) return systemError(errno, shown);
    Status copied = copyBytes(from.get(), to.get(), shown);
    if (!copied.ok()) return copied;
    if (::fchmod(to.get(), st.st_mode & 0777) != 0) return systemError(errno, shown);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(to.get(), times);
    // Closed by hand because close can report a late write error; release() keeps UniqueFd from
    // closing the descriptor a second time.
    if (::close(to.release()) != 0) return systemError(errno, shown);
    return {};
  }
};

}  // namespace

Status copyTree(const std::string& src, const std::string& dst) {
  struct stat srcStat {};
  if (::lstat(src.c_str(), &srcStat) != 0) return systemError(errno, src);
  struct stat dstStat {};
  // stat follows links here, so a `dst` that links to a folder counts as that folder, while lstat
  // above keeps a `src` link a link.
  bool dstIsFolder = ::stat(dst.c_str(), &dstStat) == 0 && S_ISDIR(dstStat.st_mode);
  Copier copier;
  if (S_ISDIR(srcStat.st_mode)) {
    if (!dstIsFolder && ::mkdir(dst.c_str(), 0700) != 0) return systemError(errno, dst);
    auto from = openFolder(src);
    if (!from.ok()) return from.error();
    auto to = openFolder(dst);
    if (!to.ok()) return to.error();
    return copier.copyContents(from.value().get(), to.value().get(), srcStat, src, 0);
  }
  auto [srcParent, srcName] = splitLastPiece(src);
  auto from = openFolder(srcParent);
  if (!from.ok()) return from.error();
  // A file into an existing folder keeps its name.
  auto [dstParent, dstName] = dstIsFolder ? std::pair<std::string, std::string>{dst, srcName} : splitLastPiece(dst);
  if (dstName.empty() || dstName == "." || dstName == "..") return toolError(dst + ": not a file name");
  auto to = openFolder(dstParent);
  if (!to.ok()) return to.error();
  return copier.copyEntry(from.value().get(), to.value().get(), srcName, dstName, src, 0);
}

}  // namespace vobbin::tools
