// hdiutil attach IMAGE [-nobrowse] [-readonly] [-noverify] [-noautoopen]
//                      [-mountroot FOLDER] [-plist]
//   unpacks the tar image (plain, gzip, xz or zstd) into a fresh private
//   folder "vobbin-mount-XXXXXX" beside the image (or in FOLDER) and prints
//   its entities; with -plist as a property list whose "system-entities"
//   list ends with the entity holding "mount-point". The image is only read.
// hdiutil detach MOUNT [-force] [-quiet]
//   removes MOUNT when it is a mount folder this user's attach made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bundle_kit/archive_extract.h"
#include "cli.h"
#include "bundle_kit/fd.h"
#include "bundle_kit/fs_tree.h"
#include "bundle_kit/mount_folder.h"
#include "bundle_kit/plist_file.h"

using namespace vobbin::tools;

namespace {

// Stands in for mounting by unpacking a tar image into a new folder, and for ejecting by deleting
// that folder. The two verbs run as separate processes and share no memory: attach leaves a marker
// file in the folder it makes, and detach deletes a folder only if isMountFolder accepts it.
// Attach prints its result only once the marker is written and the whole image is unpacked, so a
// caller never learns of a half-filled mount point.
constexpr const char* kTool = "hdiutil";
constexpr const char* kUsage =
    "hdiutil attach image [-nobrowse] [-readonly] [-noverify] [-noautoopen] [-mountroot folder] [-plist]\n"
    "       hdiutil detach mount-point [-force] [-quiet]";
constexpr const char* kContentHint = "vobbin-tar-image";

// Resolves only the folder part, so an image that is itself a link keeps its own name and is
// mounted beside the link, not beside its target. An empty result means the folder could not be
// resolved.
std::string absoluteFolderOf(const std::string& file) {
  char resolved[PATH_MAX];
  return ::realpath(splitLastPiece(file).first.c_str(), resolved) ? std::string(resolved) : std::string();
}

// A null mountPoint gives the entry for the image itself, marked as not mountable; otherwise the
// entry describes the volume. The caller owns the returned node until it is put into a list or
// dictionary.
plist_t entity(const std::string& image, const std::string* mountPoint) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "content-hint", plist_new_string(kContentHint));
  plist_dict_set_item(dict, "dev-entry", plist_new_string(image.c_str()));
  plist_dict_set_item(dict, "potentially-mountable", plist_new_bool(mountPoint != nullptr));
  if (mountPoint != nullptr) {
    plist_dict_set_item(dict, "mount-point", plist_new_string(mountPoint->c_str()));
    plist_dict_set_item(dict, "volume-kind", plist_new_string("tar"));
  }
  return dict;
}

void printEntities(const std::string& image, const std::string& mountPoint, bool asPlist) {
  if (!asPlist) {
    std::printf("%s\t%s\t%s\n", image.c_str(), kContentHint, mountPoint.c_str());
    return;
  }
  // Only the root needs an owner: each item passes to the container it is added to, so freeing the
  // root frees the list and both entities.
  PlistPtr root(plist_new_dict());
  plist_t list = plist_new_array();
  // The image itself, as a partition scheme would appear, then its volume.
  plist_array_append_item(list, entity(image, nullptr));
  plist_array_append_item(list, entity(image, &mountPoint));
  plist_dict_set_item(static_cast<plist_t>(root.get()), "system-entities", list);
  std::string xml = plistToXml(static_cast<plist_t>(root.get()));
  std::fwrite(xml.data(), 1, xml.size(), stdout);
}

int attach(const std::vector<std::string>& args) {
  std::string image, mountRoot;
  bool asPlist = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-plist") {
      asPlist = true;
    } else if (arg == "-nobrowse" || arg == "-readonly" || arg == "-noverify" || arg == "-noautoopen") {
      // A folder of unpacked files is never browsed, verified or opened.
    } else if (arg == "-mountroot" && i + 1 < args.size()) {
      // The next argument is taken as it stands, even with a leading dash. With nothing after it,
      // -mountroot falls through to the usage message.
      mountRoot = args[++i];
    } else if (!arg.empty() && arg[0] != '-' && image.empty()) {
      image = arg;
    } else {
      return usage(kTool, kUsage);
    }
  }
  if (image.empty()) return usage(kTool, kUsage);
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kTool, "attach failed - no such image: " + image);
  std::string imageFolder = absoluteFolderOf(image);
  if (imageFolder.empty()) return fail(kTool, "attach failed - no such image: " + image);
  // The root folder already is a slash, so it is dropped here: "/a.tar" stays "/a.tar" and does
  // not become "//a.tar".
  std::string absoluteImage = (imageFolder == "/" ? "" : imageFolder) + "/" + splitLastPiece(image).second;
  if (mountRoot.empty()) mountRoot = imageFolder;
  char resolved[PATH_MAX];
  if (mountRoot.empty() || ::realpath(mountRoot.c_str(), resolved) == nullptr) {
    return fail(kTool, "attach failed - no folder for the mount point");
  }
  std::string pattern = std::string(resolved) + "/" + std::string(kMountFolderPrefix) + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with its own
  // terminating zero. The folder it makes is open to this user alone.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return fail(kTool, "attach failed - cannot make the mount point");
  std::string mountPoint(buffer.data());

  Status done;
  struct stat folder {};
  if (::lstat(mountPoint.c_str(), &folder) != 0) {
    done = systemError(errno, mountPoint);
  } else {
    // The text is built from the device and inode of this very folder, which ties the marker to
    // it. It is written before unpacking, while the folder is still empty, so O_EXCL finds no file
    // of that name in the way.
    std::string marker = mountMarkerText(folder.st_dev, folder.st_ino);
    UniqueFd fd(::open((mountPoint + "/" + kMountMarkerName).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    done = fd ? writeAll(fd.get(), marker.data(), marker.size(), mountPoint) : Status(systemError(errno, mountPoint));
  }
  // Runs only if the marker was written. A failure in either step ends in the same cleanup below,
  // which takes the marker away with the rest.
  if (done.ok()) done = extractArchive(image, mountPoint, ArchiveKind::Tar);
  if (!done.ok()) {
    (void)removeTree(mountPoint);
    return fail(kTool, "attach failed - " + done.error().description);
  }
  printEntities(absoluteImage, mountPoint, asPlist);
  return 0;
}

int detach(const std::vector<std::string>& args) {
  std::string mountPoint;
  bool quiet = false;
  for (const auto& arg : args) {
    if (arg == "-force") {
      // Nothing holds an unpacked folder busy.
    } else if (arg == "-quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] != '-' && mountPoint.empty()) {
      mountPoint = arg;
    } else {
      return usage(kTool, kUsage);
    }
  }
  if (mountPoint.empty()) return usage(kTool, kUsage);
  // This check must stay ahead of removeTree, which would otherwise delete whatever folder was
  // named. -force does not skip it.
  if (!isMountFolder(mountPoint)) return fail(kTool, "detach failed - not a mounted image: " + mountPoint);
  Status removed = removeTree(mountPoint);
  if (!removed.ok()) return fail(kTool, "detach failed - " + removed.error().description);
  // -quiet silences only this message; failures are still reported.
  if (!quiet) std::printf("\"%s\" ejected.\n", mountPoint.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  useUtf8Names();
  if (argc < 2) return usage(kTool, kUsage);
  std::string verb = argv[1];
  // The argc check above keeps this range valid; with a verb alone it is empty, and both verbs
  // then answer with the usage message.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "attach") return attach(args);
  if (verb == "detach") return detach(args);
  return usage(kTool, kUsage);
}
