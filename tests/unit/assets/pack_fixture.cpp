/*
 * Builds frame packs as small real files and wraps the real file operations with counters and
 * failure hooks. A set is made pack by pack from the store's own table of anchors and least
 * counts, so the fixtures follow that table when it changes. The text in each frame names its
 * file, which lets a test recognise a copied frame.
 */
#include "pack_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vobbin::test {

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed assertion leaves only this function, and the caller carries on. It also requires a
  // void return type.
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as empty text, so a comparison with expected content fails
// without a crash.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void makeDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << path;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw, and an error ends the loop with the names found so far.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// With a total of 500 and three anchors this adds 497 fillers, f-0000 to f-0496. Names beyond the
// total are all still written.
void makeFrames(const std::string& folder, size_t total, const std::vector<std::string>& names,
                const std::string& ext) {
  makeDir(folder);
  std::set<std::string> frames;
  for (const auto& name : names) {
    writeFile(folder + "/" + name, "frame " + name);
    // Stored in lower case, so that names differing only in case take one place in the count.
    if (AssetStore::isFrameFileName(name)) frames.insert(lowerFileName(name));
  }
  for (size_t i = 0; frames.size() < total; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f-%04zu%s", i, ext.c_str());
    if (frames.insert(name).second) writeFile(folder + "/" + name, std::string("frame ") + name);
  }
}

void makeCompletePack(const std::string& root, const std::string& pack, const std::string& ext) {
  const PackSpec& spec = AssetStore::packSpec(pack);
  std::vector<std::string> anchors;
  for (const auto& stem : spec.anchorStems) anchors.push_back(stem + ext);
  makeFrames(root + "/" + pack, spec.minFiles, anchors, ext);
}

void makeCompleteSet(const std::string& root, const std::string& ext) {
  for (const auto& pack : AssetStore::requiredFrameDirs()) makeCompletePack(root, pack, ext);
}

bool ScriptedFileOps::copyTree(const std::string& from, const std::string& to) {
  ++copies;
  bool ok = AssetFileOps::copyTree(from, to);
  // Asked only after a copy that worked, so the hook can also alter the finished copy and return
  // false to let it pass.
  if (ok && failCopyAfterCopying && failCopyAfterCopying(from, to)) return false;
  return ok;
}

bool ScriptedFileOps::move(const std::string& from, const std::string& to) {
  ++moves;
  // Fails before the real move, leaving both paths untouched. The attempt is counted all the same.
  if (failMove && failMove(from, to)) return false;
  return AssetFileOps::move(from, to);
}

bool ScriptedFileOps::writeFileAtomic(const std::string& path, std::string_view bytes) {
  if (failWrite && failWrite(path)) return false;
  return AssetFileOps::writeFileAtomic(path, bytes);
}

}  // namespace vobbin::test
