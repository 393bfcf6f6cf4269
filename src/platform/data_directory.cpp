/*
 * Works out where the application keeps its data from the environment, the bundle and the home
 * directory. The test override is consulted first and is used whole, without the directory name.
 * Paths are only computed here; no directory is created.
 */
#include "platform/data_directory.h"

#include <unistd.h>

#include <climits>

#include "common/files.h"
#include "platform/application.h"

namespace vobbin::platform {

namespace {
constexpr const char* kDefaultDirectoryName = "vobbin-video-actions";

std::string currentFolder() {
  char buffer[PATH_MAX];
  // getcwd fails when the folder was deleted or its path does not fit; the root keeps the result
  // absolute.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return "/";
  return buffer;
}
}  // namespace

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  if (path.empty()) return currentFolder();
  return joinPath(currentFolder(), path);
}

std::string dataDirectoryName(const Bundle& bundle) {
  // A value that is not a string falls through to the default name.
  if (auto value = bundle.infoValue("VobbinDataDirectoryName"); value && value->is_string()) {
    return value->get<std::string>();
  }
  return kDefaultDirectoryName;
}

std::string resolveDataDirectory(const ProcessInfo& process, const Bundle& bundle) {
  if (auto overridden = process.environment("VOBBIN_TEST_DATA_DIR")) return absolutePath(*overridden);
  std::string name = dataDirectoryName(bundle);
  std::string base;
  // An empty or relative XDG_DATA_HOME is ignored.
  if (auto xdg = process.environment("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    base = joinPath(process.homeDirectory(), ".local/share");
  }
  return joinPath(base, name);
}

}  // namespace vobbin::platform
