// ditto -x -k ARCHIVE DIR   unpacks a zip archive into DIR (made if missing)
// ditto SRC DST             copies a file or a folder tree
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bundle_kit/archive_extract.h"
#include "cli.h"
#include "bundle_kit/fs_tree.h"
#include "bundle_kit/tree_copy.h"

using namespace vobbin::tools;

namespace {

// Copies a tree, or unpacks a zip archive when -x and -k are given. Copying goes straight to
// copyTree; unpacking first has makeFolder prepare the target, then runs extractArchive into it.
// What makeFolder reports in made decides whether a failed unpacking removes the target.
constexpr const char* kTool = "ditto";
constexpr const char* kUsage = "ditto -x -k archive.zip folder\n       ditto source destination";

// Makes `path` and missing parents (0700); true in `made` when `path` itself was new.
Status makeFolder(const std::string& path, bool& made) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return toolError(path + ": not a folder");
    return {};
  }
  // Starting the search at 1 skips the root slash: "/a/b/c" makes "/a", then "/a/b", and leaves
  // the last piece to the call below.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return systemError(errno, parent);
  }
  if (::mkdir(path.c_str(), 0700) != 0) return systemError(errno, path);
  made = true;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  useUtf8Names();
  bool extract = false, pkzip = false;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-' && operands.empty()) {
      for (char flag : arg.substr(1)) {
        if (flag == 'x') extract = true;
        else if (flag == 'k') pkzip = true;
        else return usage(kTool, kUsage);
      }
    } else {
      operands.push_back(arg);
    }
  }
  // Flags count only before the first operand, together or apart, and -x and -k must come as a
  // pair.
  if (operands.size() != 2 || extract != pkzip) return usage(kTool, kUsage);

  if (!extract) {
    Status copied = copyTree(operands[0], operands[1]);
    return copied.ok() ? 0 : fail(kTool, copied.error().description);
  }
  bool made = false;
  Status ready = makeFolder(operands[1], made);
  if (!ready.ok()) return fail(kTool, ready.error().description);
  Status done = extractArchive(operands[0], operands[1], ArchiveKind::Zip);
  if (!done.ok()) {
    // A folder that was there before may hold other files, so only one made here is removed;
    // parents made on the way stay.
    if (made) (void)removeTree(operands[1]);
    return fail(kTool, done.error().description);
  }
  return 0;
}
