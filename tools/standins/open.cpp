// open BUNDLE.app
//   starts the bundle's executable (Contents/MacOS/<CFBundleExecutable>)
//   detached: in a session of its own, in "/", with standard input, output
//   and error on /dev/null, no other descriptor inherited and default signal
//   handling; does not wait for it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "bundle_kit/fs_tree.h"
#include "bundle_kit/plist_file.h"

// Starts a bundle's program and returns without waiting for it. main turns the argument into an
// absolute path, executableOf finds the program inside the bundle, and spawnDetached launches it
// with this process's environment. The absolute path matters to the last step, because the child
// changes folder before the program is loaded.
extern char** environ;

using namespace vobbin::tools;

namespace {

constexpr const char* kTool = "open";
constexpr const char* kUsage = "open bundle.app";

// Keeps the name to a single path piece, so a value from the property list cannot lead out of
// Contents/MacOS.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Contents/MacOS/<name>: the Info.plist's CFBundleExecutable, else the
// bundle's own name without ".app".
Result<std::string> executableOf(const std::string& bundle) {
  auto root = openFolder(bundle);
  if (!root.ok()) return root.error();
  std::string name;
  auto info = readFileBelow(root.value().get(), "Contents/Info.plist", kMaxPlistBytes);
  if (info.ok()) {
    auto plist = parsePlist(info.value());
    if (plist.ok()) name = dictString(static_cast<plist_t>(plist.value().get()), "CFBundleExecutable").value_or("");
  }
  // Reached with an empty name when the property list is missing, unreadable or lacks the key.
  // "/x/Foo.app" then gives "Foo".
  if (name.empty()) {
    name = bundle.substr(bundle.rfind('/') + 1);
    if (name.ends_with(".app")) name.resize(name.size() - 4);
  }
  if (!isPlainName(name)) return toolError(bundle + ": bad executable name");
  std::string path = bundle + "/Contents/MacOS/" + name;
  struct stat st {};
  // lstat does not follow a link, so a link in the program's place is refused even if its target
  // could be run.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return toolError(bundle + ": no executable at Contents/MacOS/" + name);
  }
  return path;
}

Status spawnDetached(const std::string& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The actions run in the order they are added: descriptor 1 must be open before it is copied to
  // 2, and closing from 3 up leaves these three alone.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored signals would stay ignored in the new program, and so would a blocked mask; both are
  // reset. The attributes take effect only through the flags set below.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (err != 0) return systemError(err, executable);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  useUtf8Names();
  // A bundle whose name starts with a dash has to be given as "./-name".
  if (argc != 2 || argv[1][0] == '-') return usage(kTool, kUsage);
  char resolved[PATH_MAX];
  if (::realpath(argv[1], resolved) == nullptr) return fail(kTool, std::string(argv[1]) + ": " + std::strerror(errno));
  auto executable = executableOf(resolved);
  if (!executable.ok()) return fail(kTool, executable.error().description);
  Status started = spawnDetached(executable.value());
  if (!started.ok()) return fail(kTool, started.error().description);
  return 0;
}
