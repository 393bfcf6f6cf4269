/*
 * Recognises mount folders by name, owner and marker, and tests where a path lies. The marker is
 * not parsed: its bytes must equal what mountMarkerText builds from the folder's own numbers.
 */
#include "mount_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vobbin::tools {

std::string mountMarkerText(unsigned long long device, unsigned long long inode) {
  return "vobbin-mount 1\n" + std::to_string(device) + " " + std::to_string(inode) + "\n";
}

bool isMountFolder(const std::string& folder) {
  std::string_view name = folder;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Exactly six characters must follow the prefix, so "vobbin-mount-Ab12Cd" passes this test and
  // "vobbin-mount-Ab12" does not.
  if (!name.starts_with(kMountFolderPrefix) || name.size() != kMountFolderPrefix.size() + 6) return false;

  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return false;
  struct stat again {};
  int markerFd = -1;
  // lstat and open look the path up separately; equal numbers show both saw the same folder, so
  // the owner check also holds for the folder whose marker is read.
  if (::fstat(dirFd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
    // O_NONBLOCK keeps a FIFO of this name from blocking the open; S_ISREG below then refuses it.
    markerFd = ::openat(dirFd, kMountMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  ::close(dirFd);
  if (markerFd < 0) return false;
  struct stat marker {};
  char text[128];
  ssize_t n = -1;
  if (::fstat(markerFd, &marker) == 0 && S_ISREG(marker.st_mode) && marker.st_uid == ::geteuid()) {
    n = ::read(markerFd, text, sizeof text);
  }
  ::close(markerFd);
  return n > 0 && std::string(text, static_cast<size_t>(n)) == mountMarkerText(st.st_dev, st.st_ino);
}

bool isInMountFolder(const std::string& path) {
  // The path itself is not tested, only its parents: "/a/b/c" tries "/a" and "/a/b".
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (isMountFolder(path.substr(0, slash))) return true;
  }
  return false;
}

bool isOnReadOnlyFileSystem(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return true;
  return (vfs.f_flag & ST_RDONLY) != 0;
}

}  // namespace vobbin::tools
