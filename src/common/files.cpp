#include "common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vobbin {

Error Error::posix(int err, std::string what) {
  std::string text = std::strerror(err);
  if (!what.empty()) text = what + ": " + text;
  return Error{kPosixDomain, err, std::move(text)};
}

std::optional<std::string> readFileCapped(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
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

Status createDirectories(const std::string& path) {
  if (path.empty()) return Error::posix(ENOENT, path);
  if (isDirectory(path)) return {};
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return Error::posix(errno, prefix);
  }
  if (!isDirectory(path)) return Error::posix(ENOTDIR, path);
  return {};
}

namespace {

Status writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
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

// Writes `bytes` to the open temporary file, sets its mode, flushes and closes
// it and renames it to `target`; the temporary file is removed on failure.
Status finishAndRename(int fd, const std::string& tmp, const std::string& target, std::string_view bytes,
                       mode_t mode) {
  Status written = writeAll(fd, bytes);
  if (written.ok() && ::fchmod(fd, mode) != 0) written = Error::posix(errno, tmp);
  if (written.ok() && ::fsync(fd) != 0) written = Error::posix(errno, tmp);
  if (::close(fd) != 0 && written.ok()) written = Error::posix(errno, tmp);
  if (written.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) written = Error::posix(errno, target);
  if (!written.ok()) ::unlink(tmp.c_str());
  return written;
}

// mkstemp/mkdtemp fill in the pattern in place.
std::vector<char> patternBuffer(const std::string& pattern) {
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
  return finishAndRename(fd, buffer.data(), path, bytes, 0644);
}

Status writePrivateFileAtomic(const std::string& path, std::string_view bytes) {
  auto buffer = patternBuffer(joinPath(parentPath(path), ".private-XXXXXX"));
  if (::mkdtemp(buffer.data()) == nullptr) return Error::posix(errno, path);  // mode 0700
  std::string folder(buffer.data());
  std::string tmp = joinPath(folder, "file");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  Status written = fd < 0 ? Status(Error::posix(errno, tmp)) : finishAndRename(fd, tmp, path, bytes, 0600);
  ::rmdir(folder.c_str());
  return written;
}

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

std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  out.append(name.substr(skip));
  return out;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace vobbin
