// plutil -replace KEY -bool|-string|-integer|-float VALUE FILE...
//   sets the top-level KEY of each property list, keeping its format (XML
//   or binary) and mode; each file is replaced atomically. KEY is taken as
//   one key (no key paths). A link in place of FILE is refused.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "bundle_kit/fd.h"
#include "bundle_kit/fs_tree.h"
#include "bundle_kit/plist_file.h"

using namespace vobbin::tools;

namespace {

constexpr const char* kTool = "plutil";
constexpr const char* kUsage = "plutil -replace key -bool|-string|-integer|-float value file...";

// A new node for the value, or nullptr when it does not read as that type.
plist_t makeValue(const std::string& type, const std::string& text) {
  if (type == "-string") return plist_new_string(text.c_str());
  if (type == "-bool") {
    if (text == "true" || text == "YES" || text == "yes" || text == "1") return plist_new_bool(1);
    if (text == "false" || text == "NO" || text == "no" || text == "0") return plist_new_bool(0);
    return nullptr;
  }
  if (type == "-integer") {
    uint64_t value = 0;  // the property lists read here hold no negative integers
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || err != std::errc() || end != text.data() + text.size()) return nullptr;
    return plist_new_uint(value);
  }
  if (type == "-float") {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return nullptr;
    return plist_new_real(value);
  }
  return nullptr;
}

Status replaceIn(const std::string& file, const std::string& key, const std::string& type, const std::string& text) {
  auto [folder, name] = splitLastPiece(file);
  auto dir = openFolder(folder);
  if (!dir.ok()) return dir.error();
  UniqueFd fd(::openat(dir.value().get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return systemError(errno == ELOOP ? EINVAL : errno, file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError(errno, file);
  auto bytes = readOpenFile(fd.get(), file, kMaxPlistBytes);
  if (!bytes.ok()) return bytes.error();
  auto root = parsePlist(bytes.value());
  if (!root.ok()) return toolError(file + ": " + root.error().description);
  auto node = static_cast<plist_t>(root.value().get());
  if (plist_get_node_type(node) != PLIST_DICT) return toolError(file + ": the top level is not a dictionary");
  plist_t value = makeValue(type, text);
  if (value == nullptr) return toolError("\"" + text + "\" is not a valid " + type.substr(1) + " value");
  plist_dict_set_item(node, key.c_str(), value);
  std::string out = isBinaryPlist(bytes.value()) ? plistToBinary(node) : plistToXml(node);
  if (out.empty()) return toolError(file + ": cannot write the property list");
  return writeFileAtomicAt(dir.value().get(), name, out, st.st_mode & 0777, file);
}

}  // namespace

int main(int argc, char** argv) {
  useUtf8Names();
  std::setlocale(LC_NUMERIC, "C");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5 || args[0] != "-replace" || args[1].empty()) return usage(kTool, kUsage);
  const std::string& key = args[1];
  const std::string& type = args[2];
  if (type != "-bool" && type != "-string" && type != "-integer" && type != "-float") return usage(kTool, kUsage);
  int status = 0;
  for (size_t i = 4; i < args.size(); ++i) {
    Status done = replaceIn(args[i], key, type, args[3]);
    if (!done.ok()) status = fail(kTool, done.error().description);
  }
  return status;
}
