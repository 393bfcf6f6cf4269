/*
 * Runs command-line tools as child processes and builds the files and bundles they work on. A run
 * sends both output streams to unlinked temporary files, waits for the child to end, and only then
 * reads them back into a ToolRun. Bundles are written through writeFile, which sets exact modes,
 * and snapshot reduces a tree to a map that tests can compare before and after a run. The
 * inspecting helpers use lstat, so they describe a link and not its target.
 */
#include "tool_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "assets/asset_store.h"
#include "bundle_kit/plist_file.h"

namespace vobbin::test {

namespace fs = std::filesystem;

std::string helperPath(const std::string& tool) {
  if (tool == "vobbin-package") return VOBBIN_TEST_PACKAGE_TOOL;
  return std::string(VOBBIN_TEST_HELPERS) + "/" + tool;
}

namespace {

// The child wrote through a duplicate of this descriptor, which shares its file offset, so reading
// must first go back to the start.
std::string slurpAndClose(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The name is removed at once and the data lives until the last descriptor closes. Unlike a pipe,
// a file cannot fill up and block the child while the parent waits, nor does reading wait for a
// background process that still holds it open.
int anonymousFile() {
  char pattern[] = "/tmp/vobbin-tool-output-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::unlink(pattern);
  return fd;
}

}  // namespace

ToolRun runTool(const std::string& tool, const std::vector<std::string>& args, const RunOptions& options) {
  return runProgram(helperPath(tool), args, options);
}

ToolRun runProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options) {
  // The pointers borrow from path and args, which outlive the call. execv needs the closing null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int outFd = anonymousFile();
  int errFd = anonymousFile();
  int leaked = options.leakDescriptor ? ::open("/dev/zero", O_RDONLY) : -1;  // no O_CLOEXEC on purpose
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // An ignored signal stays ignored across exec, so the tool starts with it that way.
    if (options.ignoreSigusr1) ::signal(SIGUSR1, SIG_IGN);
    if (options.asUser && ::geteuid() == 0) {
      // The group must change first, because after setuid the process no longer has the right to
      // do it. Status 126 means this step failed, 127 that the program could not be started.
      if (::setgid(65534) != 0 || ::setuid(*options.asUser) != 0) ::_exit(126);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  // Only the child should keep it; left open here, it would leak into later runs too.
  if (leaked >= 0) ::close(leaked);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ToolRun run;
  // A tool killed by SIGKILL (9) gives 137.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  run.out = slurpAndClose(outFd);
  run.err = slurpAndClose(errFd);
  return run;
}

KeyPair makeKeys(const std::string& folder, const std::string& name) {
  KeyPair keys{folder + "/" + name + ".pem", folder + "/" + name + ".pub.pem"};
  auto run = runTool("vobbin-package", {"keygen", "--private", keys.privatePath, "--public", keys.publicPath});
  EXPECT_EQ(run.status, 0) << run.err;
  return keys;
}

// The inner block closes the stream, so the bytes are on file before chmod. The explicit chmod is
// needed because the umask limits a new file's mode, an existing file keeps its old one, and
// writing can clear a setuid bit.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, with no error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Masks off the file type, so 0100644 becomes 0644. A missing item gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string makeBundle(const std::string& folder, const BundleSpec& spec) {
  std::string app = folder + "/Vobbin.app";
  tools::PlistPtr info(plist_new_dict());
  auto dict = static_cast<plist_t>(info.get());
  // The dictionary takes ownership of each node set in it, so releasing info frees them all.
  plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(spec.executable.c_str()));
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("app.vobbin.test"));
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(spec.version.c_str()));
  writeFile(app + "/Contents/Info.plist", tools::plistToXml(dict));
  writeFile(app + "/Contents/MacOS/" + spec.executable, spec.executableBody, 0755);
  writeFile(app + "/Contents/Resources/pet.js", "window.VobbinPet = {ready: true};\n");
  writeFile(app + "/Contents/Resources/pages/settings.html", "<!doctype html><title>设置</title>\n");
  // Throws if the link already exists, so each bundle needs a folder of its own.
  fs::create_symlink("pages/settings.html", app + "/Contents/Resources/settings-link.html");
  if (spec.framePacks) {
    for (const auto& pack : AssetStore::requiredFrameDirs()) {
      writeFile(app + "/Contents/Resources/" + pack + "/frame-000.png", "\x89PNG frame of " + pack);
    }
  }
  return app;
}

// The root itself and modification times are left out. Keys are sorted by the map, so the order of
// traversal does not affect a comparison.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string path = it->path().string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::ostringstream line;
    line << std::oct << st.st_mode << std::dec << " " << st.st_size << " " << st.st_uid;
    if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) line << " " << readFile(path);
    items[fs::relative(it->path(), root).string()] = line.str();
  }
  return items;
}

}  // namespace vobbin::test
