// The records that describe an update on offer and the small pure rules the
// updater shares: version texts, package file names, numbers from answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vobbin::updater {

inline constexpr const char* kDefaultFullFilename = "Vobbin-mac-universal.dmg";
inline constexpr const char* kDefaultDeltaFilename = "Vobbin-mac-universal-code.zip";
inline constexpr const char* kDefaultInstallerPath = "/api/update/installer?platform=mac";
inline constexpr const char* kDeltaInstallerPath = "/api/update/installer?platform=mac&mode=delta";
inline constexpr const char* kDefaultNotes = "Vobbin有新版本啦，请更新后继续使用。";
inline constexpr const char* kFallbackVersion = "2.4.8";

// The full package to switch to when a code-only package cannot be installed.
struct FallbackPackage {
  std::string filename = kDefaultFullFilename;
  int64_t size = 0;
  std::string sha256;
  std::string downloadPath = kDefaultInstallerPath;
  std::optional<std::string> directDownloadURL;
  bool operator==(const FallbackPackage&) const = default;
};

struct UpdateInfo {
  std::string latestVersion;
  bool mandatory = true;
  std::string notes = kDefaultNotes;
  int64_t size = 0;                // 0: unknown
  std::string sha256;              // lower-case hex; empty: not checked
  std::string filename = kDefaultFullFilename;  // a bare file name
  std::string downloadPath = kDefaultInstallerPath;
  std::optional<std::string> directDownloadURL;
  std::string updateMode = "full";       // "full" or "delta"
  std::string packageFormat = "mac-dmg";  // "mac-dmg" or "mac-app-zip"
  std::optional<FallbackPackage> fullFallback;
  bool operator==(const UpdateInfo&) const = default;
};

using VersionTuple = std::array<int64_t, 3>;

// Three decimal numbers separated by "." (empty pieces dropped), after
// trimming; nullopt for anything else ("2.4", "2.4.x").
std::optional<VersionTuple> versionTuple(std::string_view text);
// A decimal 64-bit integer, an optional sign included; nullopt for anything else.
std::optional<int64_t> parseDecimalInt64(std::string_view text);
// `candidate` is newer than `current`: both read as version tuples and the
// first differing number is greater in `candidate`.
bool isNewerVersion(std::string_view candidate, std::string_view current);

// The last path component of `name`; the default full package name when
// that is empty, "." or "..", or holds NUL or a control character, so the
// name always stays a plain file inside the working folder.
std::string safeFilename(std::string_view name);

// A JSON number as a 64-bit integer, a fraction cut off; nullopt for other
// kinds (booleans and texts included) and for numbers out of range.
std::optional<int64_t> numberAsInt64(const Json& value);

// Text trimmed, then in lower case.
std::string trimmedLower(std::string_view text);

// An answer body as a JSON object: nullopt when it is not one or nests
// deeper than `maxDepth`.
std::optional<Json> parseAnswerObject(std::string_view body, size_t maxDepth = 64);

// The update on offer from a check answer object; nullopt when its
// `latestVersion` is missing, not text or blank.
std::optional<UpdateInfo> updateInfoFromCheckAnswer(const Json& answer);

}  // namespace vobbin::updater
