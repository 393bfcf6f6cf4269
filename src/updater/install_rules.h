// The pure pieces of installing an update: the installers' errors and texts,
// shell quoting, the apply-update script and its developer block, the
// location rule, the choice of the application in a folder, the reader of
// the image tool's answer, and the cleanup commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vobbin::updater {

inline constexpr const char* kUpdaterErrorDomain = "VobbinUpdater";

// Error codes of the installers.
enum InstallErrorCode {
  kImageAttachFailed = 1,
  kImageAppMissing = 2,
  kImageSignatureRefused = 3,
  kNoFullPackage = 10,
  kZipExtractFailed = 11,
  kZipAppMissing = 12,
  kZipSignatureRefused = 13,
};

Error updaterError(int code, std::string text);
// The fixed text of codes 1 to 3 and 11 to 13.
Error installError(InstallErrorCode code);

namespace text {
inline constexpr const char* kVerifying = "正在校验安装包完整性…";
inline constexpr const char* kDigestMismatch = "安装包校验未通过，请点击重试更新。";
inline constexpr const char* kInstallingDelta = "轻量代码包校验通过，正在快速替换并重启Vobbin…";
inline constexpr const char* kInstallingFull = "正在自动更新并重启Vobbin，请稍候…";
inline constexpr const char* kReasonLocation =
    "当前安装目录需要手动替换，已自动切换为完整安装包，请点击「重试更新」。";
inline constexpr const char* kReasonLocalAssets = "本地素材目录不完整，已切换为完整安装包，请点击「重试更新」。";
inline constexpr const char* kReasonMerge = "合并本地动画素材未通过校验，已切换为完整安装包，请点击「重试更新」。";
inline constexpr const char* kReasonResign =
    "轻量更新包合并素材后签名校验未通过，已切换为完整安装包，请点击「重试更新」。";
inline constexpr const char* kManualFallback =
    "当前安装目录需要系统权限，已为你打开新版安装包；请将「Vobbin」拖入「应用程序」替换后重新打开。";
}  // namespace text

// q(x): x in single quotes, each single quote inside written '"'"'.
std::string shellQuote(std::string_view text);

// The path with "." and ".." pieces and repeated or trailing slashes
// removed, as a standardized file URL would have it.
std::string standardizedPath(std::string_view path);

// Where the running bundle keeps the tool stand-ins, and the file of the
// keys a delivered application must be signed with.
std::string helpersFolder(const std::string& bundle);
std::string trustedKeysPath(const std::string& bundle);

// The location tests, replaceable in tests.
struct LocationProbe {
  std::function<bool(const std::string&)> inMountFolder;
  std::function<bool(const std::string&)> onReadOnlyFileSystem;
  std::function<bool(const std::string&)> writable;  // by this user
  static LocationProbe standard();
};

// The bundle may be replaced in place: its name ends in ".app", it is not
// inside a folder the image tool unpacked into, not on a read-only file
// system, and both its parent folder and itself are writable; tested in
// this order.
bool canAutoReplace(const std::string& bundle, const LocationProbe& probe);

// The Info.plist keys a developer install copies from the running bundle.
const std::vector<std::string>& developerCopiedKeys();

// Empty outside developer mode; otherwise the commands that switch the
// staged copy to developer mode, copy the keys that hold a non-empty text
// and seal it again, joined and followed by " && ".
std::string developerBlock(const std::string& helpers, const std::string& staging,
                           const std::function<std::optional<Json>(const std::string&)>& infoValue);

struct ApplyScript {
  std::string target;     // the running bundle, standardized
  std::string source;     // the verified new application
  std::string script;     // the script's own path
  std::string helpers;    // the running bundle's tool folder
  int pid = 0;            // the process to wait for
  uint64_t startTime = 0; // and when it started, so a reused id is not it
  std::string developerBlock;
  std::string cleanupCommand;
  int exitChecks = 80;              // checks of a live process before it is killed
  double exitCheckInterval = 0.25;  // seconds between two checks
};

std::string stagingPath(const std::string& target);
std::string backupPath(const std::string& target);

// The /bin/sh text that waits for the process to end, swaps the new
// application in by renames, cleans up and opens the target again.
std::string applyUpdateScriptText(const ApplyScript& script);

// The cleanup commands run by the script after the swap.
std::string codeZipCleanup(const std::string& extractFolder, const std::string& zip);
std::string imageCleanup(const std::string& hdiutil, const std::string& mountPoint, const std::string& image);

struct FolderEntry {
  std::string name;
  bool realFolder = false;  // a folder, not a link to one
};
// The top level of a folder; empty when it cannot be listed.
std::vector<FolderEntry> listFolder(const std::string& folder);
// The name of the application to install: "Vobbin.app" when it is there,
// else the first by name of the real folders named "*.app"; nullopt
// without one.
std::optional<std::string> chooseApplication(const std::vector<FolderEntry>& entries);

// The mount point in the image tool's -plist answer: a dictionary whose
// "system-entities" list holds only dictionaries; the "mount-point" text of
// the first that has one, when it is an absolute path.
std::optional<std::string> mountPointFromAttachOutput(std::string_view output);

// Removes a file, link or folder tree (links are not followed); a missing
// one is not an error.
Status removeTree(const std::string& path);

}  // namespace vobbin::updater
