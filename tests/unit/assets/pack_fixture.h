// Pack folders made on disk for the store's and the scheme server's tests.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "assets/asset_store.h"
#include "support/temp_dir.h"

namespace vobbin::test {

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
void makeDir(const std::string& path);
// Names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> namesIn(const std::string& folder);

// Fills `folder` with `names` plus numbered frames "f-0000<ext>" up to
// `total` frame files.
void makeFrames(const std::string& folder, size_t total, const std::vector<std::string>& names = {},
                const std::string& ext = ".png");
// A complete pack: its anchors plus fillers up to its least number of files.
void makeCompletePack(const std::string& root, const std::string& pack, const std::string& ext = ".png");
void makeCompleteSet(const std::string& root, const std::string& ext = ".png");

// The real file operations, with counts and a hook that can fail one step.
class ScriptedFileOps : public AssetFileOps {
 public:
  bool copyTree(const std::string& from, const std::string& to) override;
  bool move(const std::string& from, const std::string& to) override;
  bool writeFileAtomic(const std::string& path, std::string_view bytes) override;

  // Return true to make the step fail (after or instead of doing it, as the
  // step's own hook says).
  std::function<bool(const std::string& from, const std::string& to)> failCopyAfterCopying;
  std::function<bool(const std::string& from, const std::string& to)> failMove;
  std::function<bool(const std::string& path)> failWrite;
  std::atomic<int> copies{0};
  std::atomic<int> moves{0};
};

// A data directory and a bundle resources folder in one temporary folder.
struct StoreFolders {
  TempDir root;
  std::string data = root.file("data");
  std::string bundle = root.file("Resources");
  std::string frames = data + "/frames";
};

}  // namespace vobbin::test
