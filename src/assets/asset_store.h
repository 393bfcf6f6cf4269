// The frame-pack store: the bundle copy and the data-directory copy of the
// ten frame packs the pet page animates from.
//
// The store keeps no mutable state: every answer is computed from the file
// system at the moment of the call. Seeding and hydration are serialised by
// one lock shared by every store in the process; the read-only operations
// take no lock and may run on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_files.h"

namespace vobbin {

// What makes one pack folder complete.
struct PackSpec {
  size_t minFiles = 1;                   // least number of distinct frame files
  std::vector<std::string> anchorStems;  // file names without extension that must be there
};

class AssetStore {
 public:
  // The assets version of the packs this build ships.
  static constexpr const char* kBundledAssetsVersion = "2026-12-06";
  static constexpr const char* kMarkerFileName = "assets-version.json";

  // `bundleResourcesPath` absent means there is no bundle copy. Relative
  // paths are taken against the working directory. Touches no file.
  AssetStore(std::string dataDirectory, std::optional<std::string> bundleResourcesPath,
             std::shared_ptr<AssetFileOps> fileOps = nullptr);

  // The ten pack folder names in the fixed order of every check and copy.
  static const std::vector<std::string>& requiredFrameDirs();
  // The table entry of a pack; minFiles 1 and no anchors for other names.
  static const PackSpec& packSpec(const std::string& dirName);
  // A name counts as a frame file when it does not begin with "." and,
  // lower-cased, ends in ".webp" or ".png".
  static bool isFrameFileName(std::string_view name);
  // The completeness rule of one folder with the table entry of `dirName`.
  static bool hasValidFrameDir(const std::string& folder, const std::string& dirName);

  const std::string& dataDirectory() const { return dataDirectory_; }
  const std::string& framesDirectory() const { return framesDirectory_; }
  const std::optional<std::string>& bundleResourcesPath() const { return bundleResources_; }
  const std::string& markerPath() const { return markerPath_; }

  // All ten packs under the data copy are complete.
  bool hasAllExternalFrames() const;
  // There is a bundle copy and all ten packs directly under it are complete.
  bool hasAllBundledFrames() const;
  // ".webp" or ".png", from the first existing quiet-000 of the idle pack
  // (bundle copy first); ".webp" when there is none.
  std::string detectedFrameExtension() const;

  // Brings the data copy up to date from a complete bundle copy; true when
  // the data copy is complete afterwards. Blocks while another seeding or
  // hydration of this process runs.
  bool seedFromBundleIfNeeded() const;
  // Puts every missing or incomplete pack into the resources folder of an
  // unpacked new bundle, from the bundle copy first, else the data copy;
  // true when that folder then holds all ten complete packs.
  bool hydrateBundleFrames(const std::string& targetResources) const;
  // The assets version to report to the update service; may seed first
  // (synchronously, on the caller's thread).
  std::optional<std::string> installedAssetsVersion() const;

  // Existing files for a frame path such as "idle-frames/quiet-000.png",
  // bundle copy first; empty for any path the rules refuse.
  std::vector<std::string> resolveFrameCandidates(std::string_view relativePath) const;
  // The same candidates as the copy's folder and the path beneath it, for
  // readers that must not leave that folder.
  struct FrameSource {
    std::string root;      // standardised bundle resources or frames folder
    std::string relative;  // standardised, without a leading "/"
  };
  std::vector<FrameSource> resolveFrameSources(std::string_view relativePath) const;
  std::optional<std::string> resolveFrameFile(std::string_view relativePath) const;

 private:
  struct Marker {
    std::string version;
    std::string format;
  };
  std::optional<Marker> readMarker() const;
  bool dataCopyIsCurrent() const;
  bool allPacksValid(const std::string& base) const;
  void sweepStaleFolders() const;
  bool replacePack(const std::string& pack) const;
  bool seedLocked() const;
  bool hydrateLocked(const std::string& target) const;

  std::string dataDirectory_;
  std::string framesDirectory_;
  std::optional<std::string> bundleResources_;
  std::string markerPath_;
  std::shared_ptr<AssetFileOps> files_;
};

}  // namespace vobbin
