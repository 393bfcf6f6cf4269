/*
 * Unpacks an archive through libarchive, resolving each path piece by piece from one open root
 * folder. extractArchive opens the root and the reader and hands both to an Extractor, whose run
 * loop checks an entry's name, opens or makes its parent folder, and creates the file, folder or
 * link there. Along the way it records what it created, which links to check and which folder
 * modes and times to set; the last two are worked off after the final entry. If run fails, undo
 * uses the creation records to remove the results.
 */
#include "archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "fd.h"
#include "fs_tree.h"

namespace vobbin::tools {

namespace {

constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxDepth = 128;

// The owner keeps read and write: 0444 becomes 0644, and 04777 becomes 0755.
mode_t fileMode(mode_t archived) { return (archived & 0755) | 0600; }
// The owner keeps full access, so a folder can still be opened and emptied after stamping: 0555
// becomes 0755.
mode_t folderMode(mode_t archived) { return (archived & 0755) | 0700; }

// In the order utimensat expects: access time, then modification time. Without an archived time
// both mean the current time.
struct Times {
  timespec value[2]{{0, UTIME_NOW}, {0, UTIME_NOW}};
};

Times entryTimes(archive_entry* entry) {
  Times t;
  if (archive_entry_mtime_is_set(entry)) {
    t.value[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    t.value[0] = t.value[1];
  }
  return t;
}

class Extractor {
 public:
  Extractor(int rootFd, const ExtractLimits& limits) : rootFd_(rootFd), limits_(limits) {}

  Status run(archive* a) {
    // count is the number of entries already taken, so with maxEntries 2 the third header fails. A
    // libarchive warning also ends the run, since only ARCHIVE_OK is accepted.
    for (uint64_t count = 0;; ++count) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return archiveError(a);
      if (count >= limits_.maxEntries) return toolError("too many entries in the archive");
      Status one = extractEntry(a, entry);
      if (!one.ok()) return one;
    }
    // Links wait until here because a later entry can change where a target leads, for example by
    // adding a link at a piece that was still missing.
    for (const auto& link : links_) {
      if (!linkStaysInside(rootFd_, link.folder, link.target)) return toolError(link.path + ": link leaves the folder");
    }
    return stampFolders();
  }

  // Removes what this extraction created.
  void undo() {
    cachedFd_.reset();
    // Each recorded path is reached again from the root without following links. One that cannot
    // be reached or removed is passed over, and the caller still gets the original failure.
    for (auto it = createdTop_.rbegin(); it != createdTop_.rend(); ++it) {
      auto pieces = splitPath(*it);
      UniqueFd held;
      int at = rootFd_;
      bool reachable = true;
      for (size_t i = 0; i + 1 < pieces.size() && reachable; ++i) {
        auto next = openSubfolder(at, pieces[i], *it);
        reachable = next.ok();
        if (reachable) {
          held = std::move(next.value());
          at = held.get();
        }
      }
      if (reachable) (void)removeTreeAt(at, pieces.back());
    }
  }

 private:
  struct LinkRecord {
    std::vector<std::string> folder;
    std::string target;
    std::string path;
  };
  struct FolderStamp {
    std::vector<std::string> pieces;
    mode_t mode;
    Times times;
  };

  static Error archiveError(archive* a) {
    const char* text = archive_error_string(a);
    return toolError(std::string("damaged archive: ") + (text ? text : "unreadable entry"));
  }

  // Splitting drops empty pieces and the loop drops ".", so "./a//b" gives {a, b} and "./" gives
  // an empty list, which extractEntry handles.
  Result<std::vector<std::string>> entryPieces(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return toolError("an entry without a readable name");
    std::string_view path(raw);
    if (path.size() > kMaxPathBytes) return toolError("an entry name too long");
    if (path.starts_with("/")) return toolError(std::string(path) + ": absolute path");
    std::vector<std::string> pieces;
    for (auto& piece : splitPath(path)) {
      if (piece == "..") return toolError(std::string(path) + ": \"..\" in the path");
      if (piece != ".") pieces.push_back(std::move(piece));
    }
    if (pieces.size() > kMaxDepth) return toolError(std::string(path) + ": nested too deep");
    return pieces;
  }

  // The folder of the first `count` pieces, made where missing.
  Result<int> folderFor(const std::vector<std::string>& pieces, size_t count) {
    // The returned descriptor is borrowed from the root or the cache; a cached one is valid only
    // until a call for another folder replaces it.
    if (count == 0) return rootFd_;
    std::string rel = joinPieces(pieces, count);
    if (cachedFd_ && cachedRel_ == rel) return cachedFd_.get();
    // Emptied before the walk, so a failure halfway leaves no descriptor paired with an old
    // cachedRel_.
    cachedFd_.reset();
    UniqueFd held;
    int at = rootFd_;
    for (size_t i = 0; i < count; ++i) {
      const char* name = pieces[i].c_str();
      int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(at, name, 0700) != 0) return systemError(errno, joinPieces(pieces, i + 1));
        noteCreated(pieces, i + 1, true);
        // An implied parent gets mode 0755 and its times are left alone, unless the archive also
        // lists it later; that entry then adds a second stamp.
        Times untouched;
        untouched.value[0].tv_nsec = untouched.value[1].tv_nsec = UTIME_OMIT;
        stamps_.push_back({std::vector<std::string>(pieces.begin(), pieces.begin() + static_cast<long>(i) + 1), 0755,
                           untouched});
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
          return toolError(joinPieces(pieces, count) + ": path passes through a link or a file");
        }
        return systemError(errno, joinPieces(pieces, i + 1));
      }
      held.reset(fd);
      at = fd;
    }
    cachedRel_ = rel;
    cachedFd_ = std::move(held);
    return cachedFd_.get();
  }

  void noteCreated(const std::vector<std::string>& pieces, size_t count, bool folder) {
    std::string rel = joinPieces(pieces, count);
    // Only the topmost new item is kept for undo, since removing it takes its contents along.
    // Making new/sub/f records just "new"; making f in an existing folder old records "old/f".
    if (count == 1 || !createdFolders_.count(joinPieces(pieces, count - 1))) createdTop_.push_back(rel);
    if (folder) createdFolders_.insert(rel);
  }

  Status extractEntry(archive* a, archive_entry* entry) {
    auto piecesOr = entryPieces(entry);
    if (!piecesOr.ok()) return piecesOr.error();
    const auto& pieces = piecesOr.value();
    mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) return toolError(joinPieces(pieces, pieces.size()) + ": hard link");
    if (pieces.empty()) {
      if (type == AE_IFDIR) return {};  // "./" itself
      return toolError("an entry without a name");
    }
    std::string rel = joinPieces(pieces, pieces.size());
    auto parent = folderFor(pieces, pieces.size() - 1);
    if (!parent.ok()) return parent.error();
    const char* name = pieces.back().c_str();
    switch (type) {
      case AE_IFDIR: {
        if (::mkdirat(parent.value(), name, 0700) == 0) {
          noteCreated(pieces, pieces.size(), true);
        } else {
          struct stat st {};
          // errno is still the one from mkdirat. A folder that is already there is fine, for
          // instance when a/b was unpacked before a; anything else in its place is a clash.
          if (errno != EEXIST || ::fstatat(parent.value(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(st.st_mode)) {
            return toolError(rel + ": path used twice");
          }
        }
        // Folders that were there before the run keep their mode and times.
        if (createdFolders_.count(rel)) {
          stamps_.push_back({pieces, folderMode(archive_entry_perm(entry)), entryTimes(entry)});
        }
        return {};
      }
      case AE_IFREG:
        return writeFile(a, entry, parent.value(), pieces);
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || *target == '\0' || std::string_view(target).size() >= kMaxPathBytes) {
          return toolError(rel + ": bad link");
        }
        if (*target == '/') return toolError(rel + ": link leaves the folder");
        if (::symlinkat(target, parent.value(), name) != 0) {
          return errno == EEXIST ? Status(toolError(rel + ": path used twice")) : Status(systemError(errno, rel));
        }
        noteCreated(pieces, pieces.size(), false);
        // Without AT_SYMLINK_NOFOLLOW the times would land on the link's target.
        Times t = entryTimes(entry);
        ::utimensat(parent.value(), name, t.value, AT_SYMLINK_NOFOLLOW);
        links_.push_back({std::vector<std::string>(pieces.begin(), pieces.end() - 1), target, rel});
        return {};
      }
      default:
        return toolError(rel + ": device, fifo or socket");
    }
  }

  Status writeFile(archive* a, archive_entry* entry, int parentFd, const std::vector<std::string>& pieces) {
    std::string rel = joinPieces(pieces, pieces.size());
    // writtenBytes_ grows by at most budget per file, so this subtraction cannot wrap.
    uint64_t budget = limits_.maxBytes - writtenBytes_;
    if (archive_entry_size_is_set(entry) &&
        (archive_entry_size(entry) < 0 || static_cast<uint64_t>(archive_entry_size(entry)) > budget)) {
      return toolError("the archive unpacks to more than the size limit");
    }
    UniqueFd fd(::openat(parentFd, pieces.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno == EEXIST ? Status(toolError(rel + ": path used twice")) : Status(systemError(errno, rel));
    noteCreated(pieces, pieces.size(), false);
    uint64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return archiveError(a);
      // The offset is compared first so that budget - offset cannot wrap: with budget 100 and
      // offset 90, a block of 20 is refused because only 10 remain.
      if (offset < 0 || static_cast<uint64_t>(offset) > budget || size > budget - static_cast<uint64_t>(offset)) {
        return toolError("the archive unpacks to more than the size limit");
      }
      const char* p = static_cast<const char*>(block);
      uint64_t at = static_cast<uint64_t>(offset);
      for (size_t left = size; left > 0;) {
        ssize_t n = ::pwrite(fd.get(), p, left, static_cast<off_t>(at));
        if (n < 0) {
          if (errno == EINTR) continue;
          return systemError(errno, rel);
        }
        p += n;
        at += static_cast<uint64_t>(n);
        left -= static_cast<size_t>(n);
      }
      end = std::max(end, at);
    }
    if (archive_entry_size_is_set(entry)) {
      uint64_t declared = static_cast<uint64_t>(archive_entry_size(entry));
      // A sparse file can end in a hole that has no block: data up to 10 and a declared size of
      // 4096 leave 4086 bytes to be added here.
      if (declared > end && ::ftruncate(fd.get(), static_cast<off_t>(declared)) != 0) return systemError(errno, rel);
      end = std::max(end, declared);
    }
    // Holes count against the limit like written bytes.
    writtenBytes_ += end;
    // fchmod is not subject to the umask. The times are set after the last write, which would
    // otherwise change the modification time again.
    if (::fchmod(fd.get(), fileMode(archive_entry_perm(entry))) != 0) return systemError(errno, rel);
    Times t = entryTimes(entry);
    ::futimens(fd.get(), t.value);
    // release keeps the destructor from closing the same number again, and a late write error can
    // show up here.
    if (::close(fd.release()) != 0) return systemError(errno, rel);
    return {};
  }

  // Folder modes and times go on last, deepest first, once nothing more is
  // written into them.
  Status stampFolders() {
    // stable_sort keeps two stamps of one folder in archive order, so a listed entry's mode and
    // times replace the implied ones.
    std::stable_sort(stamps_.begin(), stamps_.end(),
                     [](const FolderStamp& a, const FolderStamp& b) { return a.pieces.size() > b.pieces.size(); });
    for (const auto& stamp : stamps_) {
      auto fd = folderFor(stamp.pieces, stamp.pieces.size());
      if (!fd.ok()) return fd.error();
      if (::fchmod(fd.value(), stamp.mode) != 0) return systemError(errno, joinPieces(stamp.pieces, stamp.pieces.size()));
      ::futimens(fd.value(), stamp.times.value);
    }
    cachedFd_.reset();
    return {};
  }

  int rootFd_;
  ExtractLimits limits_;
  uint64_t writtenBytes_ = 0;
  std::set<std::string> createdFolders_;
  std::vector<std::string> createdTop_;
  std::vector<LinkRecord> links_;
  std::vector<FolderStamp> stamps_;
  std::string cachedRel_;
  UniqueFd cachedFd_;
};

}  // namespace

Status extractArchive(const std::string& archivePath, const std::string& targetFolder, ArchiveKind kind,
                      const ExtractLimits& limits) {
  auto root = openFolder(targetFolder);
  if (!root.ok()) return root.error();
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return toolError("out of memory");
  if (kind == ArchiveKind::Zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
  }
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 128 * 1024) != ARCHIVE_OK) {
    const char* text = archive_error_string(a.get());
    return toolError(archivePath + ": " + (text ? text : "cannot open the archive"));
  }
  // The extractor borrows the root descriptor, so root has to stay alive until undo has finished.
  Extractor extractor(root.value().get(), limits);
  Status done = extractor.run(a.get());
  if (!done.ok()) extractor.undo();
  return done;
}

}  // namespace vobbin::tools
