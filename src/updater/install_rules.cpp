/*
 * Supplies the building blocks that turn a delivered package into the installed application: path
 * and location rules, readers for folder listings and attach output, and the text of the shell
 * script that makes the swap. listFolder feeds chooseApplication, which names the application to
 * install, and an ApplyScript carries the paths from which applyUpdateScriptText builds the
 * script. No mutable state is shared. The developer block and the cleanup command are spliced into
 * the script as they are, so their paths must already have gone through shellQuote.
 */
#include "updater/install_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <plist/plist.h>

#include "bundle_kit/mount_folder.h"

namespace vobbin::updater {

namespace {

// Bounds what is handed to the parser and keeps the later cast of the size to 32 bits in range.
constexpr size_t kMaxAttachOutput = 1u << 20;

// std::to_chars ignores the locale, so 0.25 is written with a point even where the locale uses a
// comma, which the script's sleep could not read.
std::string decimal(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0.25");
}

// Frees the whole tree on each return path of mountPointFromAttachOutput; the nodes looked up
// inside it are borrowed and must not be freed.
struct PlistHolder {
  plist_t node = nullptr;
  ~PlistHolder() {
    if (node) plist_free(node);
  }
};

}  // namespace

Error updaterError(int code, std::string text) { return Error{kUpdaterErrorDomain, code, std::move(text)}; }

Error installError(InstallErrorCode code) {
  switch (code) {
    case kImageAttachFailed: return updaterError(code, "挂载新版安装包失败，请点击重试。");
    case kImageAppMissing: return updaterError(code, "安装包内未找到Vobbin应用程序。");
    case kImageSignatureRefused: return updaterError(code, "新版应用签名验证失败，已中止替换。");
    case kZipExtractFailed: return updaterError(code, "解压轻量代码更新包失败，请点击重试。");
    case kZipAppMissing: return updaterError(code, "轻量更新包内未找到Vobbin应用程序。");
    case kZipSignatureRefused: return updaterError(code, "轻量更新包签名验证失败，已中止替换。");
    // This code has no fixed text: switchToFullFallbackOrThrow supplies the reason itself through
    // updaterError.
    case kNoFullPackage: break;
  }
  return updaterError(code, {});
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, written in double quotes and reopened: a'b becomes 'a'"'"'b'. Empty text becomes '',
// which remains an argument of its own.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Works on the text alone and resolves no links: "/a/./b/../c/" becomes "/a/c". The loop stops at
// one character, so the root stays "/".
std::string standardizedPath(std::string_view path) {
  if (path.empty()) return {};
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string helpersFolder(const std::string& bundle) { return bundle + "/Contents/Helpers"; }

std::string trustedKeysPath(const std::string& bundle) { return bundle + "/Contents/Resources/trusted-keys.pem"; }

LocationProbe LocationProbe::standard() {
  return LocationProbe{
      .inMountFolder = [](const std::string& path) { return tools::isInMountFolder(path); },
      .onReadOnlyFileSystem = [](const std::string& path) { return tools::isOnReadOnlyFileSystem(path); },
      .writable = [](const std::string& path) { return ::access(path.c_str(), W_OK) == 0; },
  };
}

bool canAutoReplace(const std::string& bundle, const LocationProbe& probe) {
  std::string path = standardizedPath(bundle);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return false;
  std::string name = path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A dot at position 0 is refused, so a folder named just ".app" does not count; "Vobbin.app" has
  // its dot at 6 and leaves "app". The comparison is case-sensitive.
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "app") return false;
  // For "/Vobbin.app" the slash is at 0 and the substring would be empty, so the root is named
  // outright. The parent matters because the script creates and renames siblings of the bundle
  // there.
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return !probe.inMountFolder(path) && !probe.onReadOnlyFileSystem(path) && probe.writable(parent) &&
         probe.writable(path);
}

const std::vector<std::string>& developerCopiedKeys() {
  static const std::vector<std::string> keys{"CFBundleIdentifier", "CFBundleName", "CFBundleDisplayName",
                                             "VobbinDataDirectoryName", "VobbinDevManifestURL"};
  return keys;
}

// The closing " && " chains these commands into the script's condition, so if one fails the staged
// copy is thrown away and the target stays as it was. Signing comes last, because each edit of
// Info.plist breaks the seal.
std::string developerBlock(const std::string& helpers, const std::string& staging,
                           const std::function<std::optional<Json>(const std::string&)>& infoValue) {
  std::string plutil = shellQuote(helpers + "/plutil");
  std::string plist = shellQuote(staging) + "/Contents/Info.plist";
  std::vector<std::string> commands{plutil + " -replace VobbinDevMode -bool true " + plist};
  for (const auto& key : developerCopiedKeys()) {
    auto value = infoValue ? infoValue(key) : std::nullopt;
    // A key that is missing, empty or not text is skipped, which leaves the new application's own
    // value in place.
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) continue;
    commands.push_back(plutil + " -replace " + key + " -string " + shellQuote(value->get_ref<const std::string&>()) +
                       " " + plist);
  }
  commands.push_back(shellQuote(helpers + "/codesign") + " --force --sign - " + shellQuote(staging));
  std::string block;
  for (const auto& command : commands) block += command + " && ";
  return block;
}

// Both names are siblings of the target, "/opt/Vobbin.app.updating" for instance, so the swap
// consists of renames within one folder and not of copies.
std::string stagingPath(const std::string& target) { return target + ".updating"; }
std::string backupPath(const std::string& target) { return target + ".backup"; }

// The slow work, copying and verifying, is done on the staged copy while the target is still in
// place. Only then is the target renamed to the backup and the staged copy to the target; if that
// second rename fails, the backup is moved back. Cleanup and reopening follow whether or not the
// swap succeeded.
std::string applyUpdateScriptText(const ApplyScript& s) {
  const std::string target = shellQuote(s.target);
  const std::string staging = shellQuote(stagingPath(s.target));
  const std::string backup = shellQuote(backupPath(s.target));
  const std::string source = shellQuote(s.source);
  // In the script, same() cuts /proc's stat line after the last ") ", because the program name may
  // itself hold spaces or brackets. The state is then $1 and the start time, field 22 of the full
  // line, is ${20}. With 80 checks 0.25 seconds apart, the kill comes after 79 pauses, about 20
  // seconds.
  const std::string helpers = s.helpers;
  // A process id alone may meanwhile belong to another program: the wait
  // and the kill apply only while /proc still shows the start time we
  // recorded, and a zombie counts as ended.
  const std::vector<std::string> lines{
      "#!/bin/sh",
      "PID=" + std::to_string(s.pid) + " START=" + std::to_string(s.startTime),
      "same() { s=; IFS= read -r s 2>/dev/null <\"/proc/$PID/stat\"; s=${s##*\") \"}; set -f; set -- $s; "
      "[ \"$1\" != Z ] && [ \"${20}\" = \"$START\" ]; }",
      "i=0",
      "while kill -0 \"$PID\" 2>/dev/null && same; do",
      "  i=$((i + 1))",
      "  if [ \"$i\" -ge " + std::to_string(s.exitChecks) + " ]; then",
      "    same && kill -9 \"$PID\" 2>/dev/null || true",
      "    break",
      "  fi",
      "  sleep " + decimal(s.exitCheckInterval),
      "done",
      "rm -rf " + staging + " " + backup,
      "if " + shellQuote(helpers + "/ditto") + " " + source + " " + staging + " && " + s.developerBlock +
          shellQuote(helpers + "/codesign") + " --verify --deep --strict " + staging + "; then",
      "  if mv " + target + " " + backup + "; then",
      "    if mv " + staging + " " + target + "; then",
      "      rm -rf " + backup,
      "    else",
      "      mv " + backup + " " + target + " 2>/dev/null || true",
      "      rm -rf " + staging,
      "    fi",
      "  else",
      "    rm -rf " + staging,
      "  fi",
      "else",
      "  rm -rf " + staging,
      "fi",
      s.cleanupCommand,
      "rm -f " + shellQuote(s.script),
      shellQuote(helpers + "/open") + " " + target,
  };
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (i + 1 < lines.size()) text += '\n';
  }
  return text;
}

std::string codeZipCleanup(const std::string& extractFolder, const std::string& zip) {
  return "rm -rf " + shellQuote(extractFolder) + " " + shellQuote(zip);
}

// A failed detach is tolerated, so the image file on the second line is removed in either case.
std::string imageCleanup(const std::string& hdiutil, const std::string& mountPoint, const std::string& image) {
  return shellQuote(hdiutil) + " detach " + shellQuote(mountPoint) + " -force >/dev/null 2>&1 || true\nrm -f " +
         shellQuote(image);
}

std::vector<FolderEntry> listFolder(const std::string& folder) {
  std::vector<FolderEntry> entries;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over the descriptor only on success, when closedir releases it; after a
  // failure it must be closed here.
  if (dir == nullptr) {
    ::close(fd);
    return entries;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed, so a link to a folder counts as no real folder, and neither does an
    // entry whose status cannot be read.
    bool folderEntry = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(FolderEntry{std::move(name), folderEntry});
  }
  ::closedir(dir);
  return entries;
}

std::optional<std::string> chooseApplication(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (!entry.realFolder) continue;
    size_t dot = entry.name.rfind('.');
    if (dot == std::string::npos || dot == 0 || entry.name.substr(dot + 1) != "app") continue;
    // The exact name wins wherever it stands in the listing. Otherwise the smallest name is taken,
    // so the order of readdir does not matter: "B.app" and "A.app" give "A.app".
    if (entry.name == "Vobbin.app") return entry.name;
    names.push_back(entry.name);
  }
  if (names.empty()) return std::nullopt;
  return *std::min_element(names.begin(), names.end());
}

std::optional<std::string> mountPointFromAttachOutput(std::string_view output) {
  if (output.empty() || output.size() > kMaxAttachOutput) return std::nullopt;
  PlistHolder root;
  plist_from_memory(output.data(), static_cast<uint32_t>(output.size()), &root.node);
  if (root.node == nullptr || plist_get_node_type(root.node) != PLIST_DICT) return std::nullopt;
  plist_t entities = plist_dict_get_item(root.node, "system-entities");
  if (entities == nullptr || plist_get_node_type(entities) != PLIST_ARRAY) return std::nullopt;
  uint32_t count = plist_array_get_size(entities);
  // One entry of the wrong type rejects the whole answer, which is why this pass is completed
  // before a mount point is read.
  for (uint32_t i = 0; i < count; ++i) {
    if (plist_get_node_type(plist_array_get_item(entities, i)) != PLIST_DICT) return std::nullopt;
  }
  for (uint32_t i = 0; i < count; ++i) {
    plist_t mount = plist_dict_get_item(plist_array_get_item(entities, i), "mount-point");
    if (mount == nullptr || plist_get_node_type(mount) != PLIST_STRING) continue;
    char* value = nullptr;
    plist_get_string_val(mount, &value);
    std::string text = value ? value : "";
    std::free(value);
    // The first textual mount point decides: an empty or relative one ends the search and later
    // entries are not tried.
    if (text.empty() || text.front() != '/') return std::nullopt;
    return text;
  }
  return std::nullopt;
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::posix(ec.value());
  return {};
}

}  // namespace vobbin::updater
