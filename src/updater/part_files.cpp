/*
 * Keeps a package download on disk so that it can be resumed: the part file, a small JSON record
 * saying which package it belongs to, and the path of the finished package beside them.
 * existingResumableBytes joins the pieces, checking the folder, the record and the part's size,
 * and answers 0 at the first thing that does not fit. Functions that change the disk report errno
 * through Status or Result, while the probing ones answer false, 0 or nullopt. PartFile owns one
 * descriptor and writes at its current position, which openAt or create must set before append is
 * called.
 */
#include "updater/part_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"

namespace vobbin::updater {

namespace {

constexpr size_t kMetaFileCap = 4096;

Error systemError(int err) { return Error{kPosixDomain, err, systemErrorText(err)}; }

// Reads a small regular file without following a link or blocking on a FIFO.
std::optional<std::string> readSmallFile(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Type and size come from the open descriptor, so they describe the file being read even if the
  // path changes meanwhile. The cap is checked before allocating: with a cap of 4096, a file of
  // 4097 bytes gives nullopt.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= cap) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Fewer bytes than fstat reported, after an error or a file that shrank, give nullopt instead
    // of text padded with zeros.
    if (got == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Needs the result of lstat: stat would describe a link's target and let the link pass. Mode 0755
// is accepted, 0775 is refused for its group write bit.
bool refused(const struct stat& st) {
  return !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

std::string systemErrorText(int err) { return std::strerror(err); }

PackagePaths packagePaths(const std::string& folder, const std::string& filename) {
  std::string final = joinPath(folder, filename);
  return PackagePaths{final + ".part", final + ".part.meta", final};
}

std::string encodePartMeta(const PartMeta& meta) {
  Json object = {{"version", meta.version}, {"sha256", meta.sha256}, {"size", meta.size}};
  // The fallback "{}" lacks the keys decodePartMeta needs, so such a record makes the download
  // start from 0.
  return toCompactJson(object).value_or("{}");
}

std::optional<PartMeta> decodePartMeta(std::string_view text) {
  auto object = parseJsonObject(text);
  if (!object) return std::nullopt;
  auto version = readString(*object, "version");
  auto sha = readString(*object, "sha256");
  auto size = readInteger(*object, "size");
  if (!version || !sha || !size) return std::nullopt;
  return PartMeta{*version, *sha, *size};
}

std::string defaultWorkingFolder(const std::optional<std::string>& xdgCacheHome, const std::string& homeDirectory,
                                 const std::string& dataDirectoryName) {
  std::string base = xdgCacheHome && !xdgCacheHome->empty() && xdgCacheHome->front() == '/'
                         ? *xdgCacheHome
                         : joinPath(homeDirectory, ".cache");
  return joinPath(joinPath(base, dataDirectoryName), "vobbin-update");
}

Status prepareWorkingFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return systemError(errno);
    Status parents = createDirectories(parentPath(folder));
    if (!parents.ok()) return parents;
    // EEXIST is accepted because another process may have made the folder since the first lstat;
    // the second lstat lets refused() judge whatever is there now.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return systemError(errno);
    if (::lstat(folder.c_str(), &st) != 0) return systemError(errno);
  }
  // Must come before chmod, which follows links and would change the target's mode.
  if (refused(st)) return systemError(EACCES);
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return systemError(errno);
  return Status::success();
}

bool isUsableWorkingFolder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && !refused(st);
}

bool regularFileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<int64_t> regularFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

int64_t existingResumableBytes(const std::string& folder, const UpdateInfo& info) {
  if (!isUsableWorkingFolder(folder)) return 0;
  PackagePaths paths = packagePaths(folder, info.filename);
  if (!regularFileExists(paths.part)) return 0;
  auto text = readSmallFile(paths.meta, kMetaFileCap);
  if (!text) return 0;
  auto meta = decodePartMeta(*text);
  if (!meta || meta->version != info.latestVersion || meta->sha256 != info.sha256 || meta->size != info.size) return 0;
  auto size = regularFileSize(paths.part);
  if (!size || *size <= 0) return 0;
  // A size of 0 or less means unknown and sets no upper bound. A part of exactly info.size bytes
  // still counts, so a full part is reported as resumable.
  if (info.size > 0 && *size > info.size) return 0;
  return *size;
}

Status writePartMeta(const std::string& path, const PartMeta& meta) {
  return writePrivateFileAtomic(path, encodePartMeta(meta));
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError(errno);
  return Status::success();
}

Status recreateEmptyFile(const std::string& path) {
  auto file = PartFile::create(path);
  if (!file.ok()) return file.error();
  file.value().syncAndClose();
  return Status::success();
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor; otherwise both destructors would close the same number.
PartFile::PartFile(PartFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<PartFile> PartFile::openAt(const std::string& path, int64_t offset) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return systemError(errno);
  // Owning the descriptor from here on lets every early return below close it.
  PartFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(errno);
  if (!S_ISREG(st.st_mode)) return systemError(EINVAL);
  // With 1000 bytes on disk and offset 600, the last 400 are cut. A shorter file would be extended
  // with zeros, so the offset must not exceed the bytes really present.
  if (st.st_size != offset && ::ftruncate(fd, offset) != 0) return systemError(errno);
  // ftruncate does not move the write position, which is still 0 after open; without this, append
  // would overwrite the beginning.
  if (::lseek(fd, offset, SEEK_SET) < 0) return systemError(errno);
  return file;
}

Result<PartFile> PartFile::create(const std::string& path) {
  // O_EXCL fails on an existing name, so the old file or link has to go first.
  if (Status removed = removeFile(path); !removed.ok()) return removed.error();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError(errno);
  return PartFile(fd);
}

Status PartFile::append(std::string_view bytes) {
  if (fd_ < 0) return systemError(EBADF);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno);
    }
    // A write may take only some of the bytes: after 4 of 10, the loop goes on with the other 6.
    // On an error, earlier bytes of this call may already be in the file.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::success();
}

void PartFile::syncAndClose() {
  if (fd_ >= 0) (void)::fsync(fd_);
  close();
}

void PartFile::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vobbin::updater
