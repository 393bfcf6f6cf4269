// The folders `hdiutil attach` unpacks an image into, and the location tests
// the updater makes before replacing a bundle in place.
//
// A mount folder is a folder named "vobbin-mount-" plus six characters that
// holds the regular file ".vobbin-mount" (its marker). The marker's first
// line is "vobbin-mount 1"; the second the folder's device and inode
// numbers, so a copied or planted marker does not make another folder one.
#pragma once

#include <string>
#include <string_view>

namespace vobbin::tools {

inline constexpr std::string_view kMountFolderPrefix = "vobbin-mount-";
inline constexpr const char* kMountMarkerName = ".vobbin-mount";

// The marker text for the folder with these numbers.
std::string mountMarkerText(unsigned long long device, unsigned long long inode);

// Whether `folder` is a mount folder made by this user: a real folder (not a
// link) named as above, owned by the effective user, whose marker names it.
bool isMountFolder(const std::string& folder);

// Whether `path` lies in a mount folder: one of its parent folders is one.
bool isInMountFolder(const std::string& path);

// Whether the file system holding `path` is mounted read-only; also true when
// that cannot be told (statvfs fails), so a doubtful place is not written.
bool isOnReadOnlyFileSystem(const std::string& path);

}  // namespace vobbin::tools
