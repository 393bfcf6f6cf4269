/*
 * Keeps two copies of the frame packs usable, one in the bundle and one in the data directory, and
 * turns frame paths into existing files. The folder check in hasValidFrameDir underlies seeding,
 * hydration and version reporting alike, and it looks at file names, not at file contents. Seeding
 * replaces packs one at a time and writes the marker file last, so the marker takes the shipped
 * version only after a full pass. The functions ending in Locked expect the caller to hold the
 * process-wide lock, while path resolution takes no lock and consults neither marker nor
 * completeness.
 */
#include "assets/asset_store.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <map>
#include <mutex>
#include <set>

#include "common/files.h"
#include "common/json.h"
#include "common/url.h"
#include "common/uuid.h"
#include "platform/application.h"
#include "platform/data_directory.h"

namespace vobbin {

namespace {

constexpr size_t kMarkerReadCap = 64 * 1024;

// One lock for every store of the process: at most one seeding or hydration
// runs at a time.
std::mutex& seedLock() {
  // The mutex is not recursive: code that already holds it must call seedLocked or hydrateLocked,
  // because their public wrappers would lock it a second time.
  static std::mutex lock;
  return lock;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test has to come first. The subtraction is unsigned, so for "a" and ".png" it would
  // wrap and substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// substr clamps its count, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Letters, digits (Unicode sense), "-" and "_", ending in "-frames".
bool isPackName(std::string_view name) {
  if (!endsWith(name, "-frames")) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  auto length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past the whole character and yields a negative value for ill-formed UTF-8,
    // which refuses the name.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    if (c == '-' || c == '_') continue;
    // Combining marks pass as well, so an accented letter written as base letter plus mark is
    // accepted. A dot is in none of these classes, which refuses hidden names such as
    // ".idle-frames".
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
  }
  return true;
}

// The lower-cased name when it counts as a frame file.
std::optional<std::string> frameKey(std::string_view name) {
  if (name.empty() || name.front() == '.') return std::nullopt;
  std::string lower = lowerFileName(name);
  if (!endsWith(lower, ".webp") && !endsWith(lower, ".png")) return std::nullopt;
  return lower;
}

// Works on bytes. Those from 0x80 up pass, so multi-byte UTF-8 characters are not taken for
// controls.
bool hasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// The initialisers build on each other: framesDirectory_ needs dataDirectory_, and markerPath_
// needs framesDirectory_. Members are initialised in the order the class declares them, so that
// order must be kept.
AssetStore::AssetStore(std::string dataDirectory, std::optional<std::string> bundleResourcesPath,
                       std::shared_ptr<AssetFileOps> fileOps)
    : dataDirectory_(platform::absolutePath(dataDirectory)),
      framesDirectory_(joinPath(dataDirectory_, "frames")),
      markerPath_(joinPath(framesDirectory_, kMarkerFileName)),
      files_(fileOps ? std::move(fileOps) : AssetFileOps::standard()) {
  if (bundleResourcesPath) bundleResources_ = platform::absolutePath(*bundleResourcesPath);
}

const std::vector<std::string>& AssetStore::requiredFrameDirs() {
  static const std::vector<std::string> dirs{
      "idle-frames",
      "prone-frames",
      "yarn-20261121-frames",
      "bed-preview-20261108-frames",
      "wake-preview-20261109-frames",
      "meal-20261114-frames",
      "office-20261119-frames",
      "lucky-cat-20261203-frames",
      "head-track-stand-20261204-frames",
      "head-track-prone-20261205-frames",
  };
  return dirs;
}

// Keep the table in step with requiredFrameDirs. A required pack without an entry here falls back
// to the lenient default and would count as complete with a single frame file.
const PackSpec& AssetStore::packSpec(const std::string& dirName) {
  static const std::map<std::string, PackSpec> table{
      {"idle-frames", {500, {"quiet-000", "quiet-blink-v5-008", "track-up-v20261026-060"}}},
      {"prone-frames", {500, {"v20261022-breath-000"}}},
      {"yarn-20261121-frames", {100, {"000000"}}},
      {"bed-preview-20261108-frames", {100, {"000000"}}},
      {"wake-preview-20261109-frames", {100, {"000000"}}},
      {"meal-20261114-frames", {500, {"000000"}}},
      {"office-20261119-frames", {100, {"000000"}}},
      {"lucky-cat-20261203-frames", {60, {"000000"}}},
      {"head-track-stand-20261204-frames", {180, {"0000", "0045", "0182", "0224"}}},
      {"head-track-prone-20261205-frames", {150, {"0000", "0032", "0135", "0194"}}},
  };
  static const PackSpec other{1, {}};
  auto it = table.find(dirName);
  return it == table.end() ? other : it->second;
}

bool AssetStore::isFrameFileName(std::string_view name) { return frameKey(name).has_value(); }

// The folder and the pack name are separate parameters because a temporary copy has a different
// folder name but must meet the same rule. Names are collected lower-cased in a set, so "A.PNG"
// and "a.png" count once, while "a.png" and "a.webp" count as two. For
// head-track-stand-20261204-frames, 179 files fail even with all four anchors present.
bool AssetStore::hasValidFrameDir(const std::string& folder, const std::string& dirName) {
  auto names = listFolderNames(folder);  // nullopt as well when it is no folder
  if (!names) return false;
  std::set<std::string> frames;
  for (const auto& name : *names) {
    if (auto key = frameKey(name)) frames.insert(std::move(*key));
  }
  const PackSpec& spec = packSpec(dirName);
  if (frames.size() < spec.minFiles) return false;
  // An anchor is satisfied by either extension, so a pack may mix the two formats.
  for (const auto& stem : spec.anchorStems) {
    std::string lower = lowerFileName(stem);
    if (frames.count(lower + ".webp") == 0 && frames.count(lower + ".png") == 0) return false;
  }
  return true;
}

bool AssetStore::allPacksValid(const std::string& base) const {
  for (const auto& pack : requiredFrameDirs()) {
    if (!hasValidFrameDir(joinPath(base, pack), pack)) return false;
  }
  return true;
}

bool AssetStore::hasAllExternalFrames() const { return allPacksValid(framesDirectory_); }

bool AssetStore::hasAllBundledFrames() const { return bundleResources_ && allPacksValid(*bundleResources_); }

// Completeness plays no part here: a bundle holding only quiet-000.png gives ".png" even when the
// data copy has the ".webp" file.
std::string AssetStore::detectedFrameExtension() const {
  std::vector<std::string> roots;
  if (bundleResources_) roots.push_back(*bundleResources_);
  roots.push_back(framesDirectory_);
  for (const auto& root : roots) {
    std::string stem = joinPath(joinPath(root, "idle-frames"), "quiet-000");
    if (fileExists(stem + ".webp")) return ".webp";
    if (fileExists(stem + ".png")) return ".png";
  }
  return ".webp";
}

// A further member in the marker would make it unreadable here, and a complete bundle would then
// copy all packs again. Change the member count together with the writing code in seedLocked.
std::optional<AssetStore::Marker> AssetStore::readMarker() const {
  auto bytes = readFileCapped(markerPath_, kMarkerReadCap);
  if (!bytes) return std::nullopt;
  auto object = parseJsonObject(*bytes);
  // Exactly the two string members; anything else counts as no marker.
  if (!object || object->size() != 2) return std::nullopt;
  auto version = readString(*object, "version");
  auto format = readString(*object, "format");
  if (!version || !format) return std::nullopt;
  return Marker{std::move(*version), std::move(*format)};
}

// Tests for equality, not order, so a marker with a later version also counts as out of date.
bool AssetStore::dataCopyIsCurrent() const {
  auto marker = readMarker();
  return marker && marker->version == kBundledAssetsVersion;
}

bool AssetStore::seedFromBundleIfNeeded() const {
  std::lock_guard<std::mutex> hold(seedLock());
  return seedLocked();
}

// Call only with the seeding lock held. Otherwise this could delete the temporary or backup folder
// of a replacement still running on another thread.
void AssetStore::sweepStaleFolders() const {
  auto names = listFolderNames(framesDirectory_);
  if (!names) return;
  for (const auto& name : *names) {
    if (name.front() != '.') continue;
    for (const auto& pack : requiredFrameDirs()) {
      std::string prefix = "." + pack;
      if (startsWith(name, prefix + ".tmp-") || startsWith(name, prefix + ".bak-")) {
        files_->removeTree(joinPath(framesDirectory_, name));
        break;
      }
    }
  }
}

// One pack replacement through a validated tmp copy and a pair of renames.
bool AssetStore::replacePack(const std::string& pack) const {
  // The caller must have made sure that there is a bundle copy, since the optional is read without
  // a test.
  std::string source = joinPath(*bundleResources_, pack);
  std::string destination = joinPath(framesDirectory_, pack);
  std::string uuid = makeUuidString();
  // Both working folders sit beside the destination, so the swap stays within one directory. Their
  // names follow the pattern that sweepStaleFolders looks for.
  std::string tmp = joinPath(framesDirectory_, "." + pack + ".tmp-" + uuid);
  std::string bak = joinPath(framesDirectory_, "." + pack + ".bak-" + uuid);

  // The old pack is still untouched at this point, so a failed or incomplete copy costs nothing
  // but the temporary folder.
  if (!files_->copyTree(source, tmp) || !hasValidFrameDir(tmp, pack)) {
    files_->removeTree(tmp);
    return false;
  }
  bool existed = pathIsOccupied(destination);
  if (existed && !files_->move(destination, bak)) {
    files_->removeTree(tmp);
    return false;
  }
  if (!files_->move(tmp, destination)) {
    files_->removeTree(tmp);
    // Puts the old pack back, but only if nothing occupies its place after the failed move.
    if (existed && !pathIsOccupied(destination)) files_->move(bak, destination);
    return false;
  }
  // The outcome is ignored because the new pack is already in place. A backup left behind is
  // picked up by the next sweep.
  if (existed) files_->removeTree(bak);
  return true;
}

bool AssetStore::seedLocked() const {
  // Without a complete bundle nothing is changed, not even leftovers, because a backup folder
  // could then be the last copy of a pack.
  if (!bundleResources_ || !allPacksValid(*bundleResources_)) return hasAllExternalFrames();
  // Leftovers of an interrupted run; with a complete bundle copy every pack
  // they belonged to can be copied again.
  sweepStaleFolders();
  bool current = dataCopyIsCurrent();
  if (current && hasAllExternalFrames()) return true;
  if (!files_->createDirectories(framesDirectory_)) return hasAllExternalFrames();

  for (const auto& pack : requiredFrameDirs()) {
    // Valid packs are skipped only under a current marker. With an old marker they are replaced
    // too, since a check of names cannot tell old frames from new ones.
    if (current && hasValidFrameDir(joinPath(framesDirectory_, pack), pack)) continue;
    // The run stops at the first failure, but the result still tells whether the data copy is
    // complete. Complete old packs therefore give true, and the unchanged marker makes the next
    // call try again.
    if (!replacePack(pack)) return hasAllExternalFrames();
  }
  if (!hasAllExternalFrames()) return false;

  bool webp = fileExists(joinPath(framesDirectory_, "idle-frames/quiet-000.webp"));
  Json marker = Json::object();
  marker["version"] = kBundledAssetsVersion;
  marker["format"] = webp ? "webp" : "png";
  auto encoded = toCompactJson(marker);
  if (!encoded || !files_->writeFileAtomic(markerPath_, *encoded)) return hasAllExternalFrames();
  return true;
}

bool AssetStore::hydrateBundleFrames(const std::string& targetResources) const {
  std::lock_guard<std::mutex> hold(seedLock());
  return hydrateLocked(platform::absolutePath(targetResources));
}

// Copies straight into the target without temporary folder or backup. A pack that fails the check
// after an interruption is removed and copied again on the next call.
bool AssetStore::hydrateLocked(const std::string& target) const {
  if (!files_->createDirectories(target)) return false;
  for (const auto& pack : requiredFrameDirs()) {
    std::string destination = joinPath(target, pack);
    if (hasValidFrameDir(destination, pack)) continue;
    std::string source;
    // The source is chosen for each pack separately, so one target can be filled from both copies.
    // It is checked before the destination is removed.
    if (bundleResources_ && hasValidFrameDir(joinPath(*bundleResources_, pack), pack)) {
      source = joinPath(*bundleResources_, pack);
    } else if (hasValidFrameDir(joinPath(framesDirectory_, pack), pack)) {
      source = joinPath(framesDirectory_, pack);
    } else {
      return false;
    }
    if (pathIsOccupied(destination) && !files_->removeTree(destination)) return false;
    if (!files_->copyTree(source, destination)) return false;
    if (!hasValidFrameDir(destination, pack)) return false;
  }
  return allPacksValid(target);
}

// With a complete bundle the shipped version is reported whatever the seeding returns. Without
// one, the answer needs both a complete data copy and a marker with a non-empty version.
std::optional<std::string> AssetStore::installedAssetsVersion() const {
  if (hasAllBundledFrames()) {
    if (!hasAllExternalFrames() || !dataCopyIsCurrent()) seedFromBundleIfNeeded();
    return std::string(kBundledAssetsVersion);
  }
  if (!hasAllExternalFrames()) return std::nullopt;
  auto marker = readMarker();
  if (!marker || marker->version.empty()) return std::nullopt;
  return marker->version;
}

// Takes "/idle-frames/quiet-000.png" and "idle-frames/quiet-000.png" as the same path.
std::vector<AssetStore::FrameSource> AssetStore::resolveFrameSources(std::string_view relativePath) const {
  std::string_view path = relativePath;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return {};
  // Refuses ".." anywhere, even inside a file name such as "a..b.png".
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return {};
  // Control characters and empty segments never name a frame.
  if (hasControlCharacter(path) || path.find("//") != std::string_view::npos) return {};
  if (!isPackName(path.substr(0, path.find('/')))) return {};

  std::vector<FrameSource> sources;
  auto consider = [&](const std::string& root) {
    std::string base = standardizePath(root);
    // The closing "/" keeps a sibling such as "/data/frames-old" from matching the root
    // "/data/frames". The root "/" already ends in one. Cutting the prefix from
    // "/data/frames/idle-frames/quiet-000.png" leaves "idle-frames/quiet-000.png".
    std::string prefix = base == "/" ? "/" : base + "/";
    std::string candidate = standardizePath(joinPath(root, path));
    if (startsWith(candidate, prefix) && fileExists(candidate)) {
      sources.push_back({std::move(base), candidate.substr(prefix.size())});
    }
  };
  if (bundleResources_) consider(*bundleResources_);
  consider(framesDirectory_);
  return sources;
}

std::vector<std::string> AssetStore::resolveFrameCandidates(std::string_view relativePath) const {
  std::vector<std::string> candidates;
  for (const FrameSource& source : resolveFrameSources(relativePath)) {
    candidates.push_back(joinPath(source.root, source.relative));
  }
  return candidates;
}

std::optional<std::string> AssetStore::resolveFrameFile(std::string_view relativePath) const {
  auto candidates = resolveFrameCandidates(relativePath);
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

}  // namespace vobbin
