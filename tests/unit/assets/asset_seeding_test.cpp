// Seeding the data copy, the marker, pack replacement, hydration and the
// installed assets version.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "assets/asset_store.h"
#include "common/uuid.h"
#include "pack_fixture.h"
#include "support/special_files.h"

namespace vobbin::test {
namespace {

// Runs the store's seeding, hydration and version lookup against real folders in a temporary
// directory and checks what is left on disk. The fixture builds a complete PNG bundle, and the
// stores it hands out share one scripted set of file operations, which counts copies and can make
// a chosen step fail. Each call builds a new store, so what one run passes to the next lies on
// disk: the packs and the marker. Tests put an extra file into the packs to tell a kept pack from
// a replaced one. The last tests check the file operations and the UUID text directly.
constexpr const char* kCurrentMarker = R"({"format":"png","version":"2026-12-06"})";

class SeedingTest : public ::testing::Test {
 protected:
  void SetUp() override { makeCompleteSet(f.bundle); }

  // A new store per call stands for a new start of the program. The shared `ops` keeps counting
  // over all of them, so tests set `copies` back to 0 before the run they measure.
  AssetStore store() const { return AssetStore(f.data, f.bundle, ops); }
  std::string pack(const std::string& name) const { return f.frames + "/" + name; }
  // Marks every data pack so that a replaced pack shows.
  void markDataPacks() {
    // A .txt file is not a frame, so it changes neither the frame count nor the anchors. A pack
    // stays complete with it, and the file vanishes only when the whole folder is swapped.
    for (const auto& name : AssetStore::requiredFrameDirs()) writeFile(pack(name) + "/old.txt", "old");
  }
  bool hasOld(const std::string& name) const { return std::filesystem::exists(pack(name) + "/old.txt"); }
  // Working folders are named like ".idle-frames.tmp-1111" or ".idle-frames.bak-1111", so a
  // leading dot finds them. It also finds other dot entries, which the sweep test relies on.
  std::vector<std::string> transientFolders() const {
    std::vector<std::string> left;
    for (const auto& name : namesIn(f.frames)) {
      if (name.front() == '.') left.push_back(name);
    }
    return left;
  }

  StoreFolders f;
  std::shared_ptr<ScriptedFileOps> ops = std::make_shared<ScriptedFileOps>();
};

TEST_F(SeedingTest, FirstRunCopiesEverythingAndWritesTheMarker) {
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  // One tree copy per required pack, ten in all. The other tests measure against this number.
  EXPECT_EQ(ops->copies, 10);
  EXPECT_TRUE(store().hasAllExternalFrames());
  EXPECT_EQ(readFile(f.frames + "/assets-version.json"), kCurrentMarker);
  EXPECT_EQ(namesIn(pack("idle-frames")), namesIn(f.bundle + "/idle-frames"));
  EXPECT_EQ(readFile(pack("idle-frames") + "/quiet-000.png"), "frame quiet-000.png");
  EXPECT_TRUE(transientFolders().empty());
}

TEST_F(SeedingTest, SecondRunCopiesNothing) {
  ASSERT_TRUE(store().seedFromBundleIfNeeded());
  markDataPacks();
  ops->copies = 0;
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  EXPECT_EQ(ops->copies, 0);
  EXPECT_TRUE(hasOld("idle-frames"));
}

TEST_F(SeedingTest, OnlyIncompletePacksAreCopiedUnderACurrentMarker) {
  ASSERT_TRUE(store().seedFromBundleIfNeeded());
  markDataPacks();
  // The fixture writes exactly the least number of files, so losing this anchor breaks the pack
  // twice: by count and by name.
  std::filesystem::remove(pack("meal-20261114-frames") + "/000000.png");
  ops->copies = 0;
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  EXPECT_EQ(ops->copies, 1);
  EXPECT_FALSE(hasOld("meal-20261114-frames"));
  EXPECT_TRUE(hasOld("idle-frames"));
}

// Markers that are stale or not of the exact shape: every pack is copied again.
TEST_F(SeedingTest, StaleOrMalformedMarkerRecopiesEveryPack) {
  // The first entry has the right shape but another version. Others lack a key, add one, use a
  // wrong type or do not parse, so a marker has to match in shape as well as in version.
  const std::vector<std::string> markers{
      R"({"format":"png","version":"2025-01-01"})",
      R"({"version":"2026-12-06"})",
      R"({"format":"png","version":"2026-12-06","extra":1})",
      R"({"format":"png","version":20261206})",
      R"({"format":null,"version":"2026-12-06"})",
      R"(["2026-12-06"])",
      R"({"format":"png","version":"2026-12-06")",
      "",
  };
  ASSERT_TRUE(store().seedFromBundleIfNeeded());
  for (const auto& marker : markers) {
    // Marked again in each round, because the round before replaced the packs and took the old
    // marks with them.
    markDataPacks();
    writeFile(f.frames + "/assets-version.json", marker);
    ops->copies = 0;
    EXPECT_TRUE(store().seedFromBundleIfNeeded()) << marker;
    EXPECT_EQ(ops->copies, 10) << marker;
    EXPECT_FALSE(hasOld("head-track-prone-20261205-frames")) << marker;
    EXPECT_EQ(readFile(f.frames + "/assets-version.json"), kCurrentMarker) << marker;
  }
}

// Uses folders of its own, because the fixture's bundle already holds PNG frames, and so checks
// that the format is not a fixed text.
TEST_F(SeedingTest, MarkerFormatFollowsTheIdleFrames) {
  StoreFolders webp;
  makeCompleteSet(webp.bundle, ".webp");
  AssetStore store(webp.data, webp.bundle);
  EXPECT_TRUE(store.seedFromBundleIfNeeded());
  EXPECT_EQ(readFile(webp.frames + "/assets-version.json"), R"({"format":"webp","version":"2026-12-06"})");
}

TEST_F(SeedingTest, MarkerWriteFailureStillAnswersCompleteAndRecopiesNextTime) {
  // A folder where the marker must go: the rename onto it fails, also for root.
  makeDir(f.frames + "/assets-version.json");
  // The answer tells whether the packs are complete, not whether the marker could be written. The
  // price of a missing marker is that the next run copies all ten again.
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  EXPECT_TRUE(store().hasAllExternalFrames());
  ops->copies = 0;
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  EXPECT_EQ(ops->copies, 10);

  // The same through the hook.
  std::filesystem::remove_all(f.frames + "/assets-version.json");
  // The hook answers before the real write starts, so neither the marker nor a temporary file for
  // it comes into being.
  ops->failWrite = [](const std::string&) { return true; };
  ops->copies = 0;
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  EXPECT_FALSE(std::filesystem::exists(f.frames + "/assets-version.json"));
  EXPECT_TRUE(transientFolders().empty());
}

TEST_F(SeedingTest, WithoutACompleteBundleNothingIsWritten) {
  AssetStore noBundle(f.data, std::nullopt, ops);
  EXPECT_FALSE(noBundle.seedFromBundleIfNeeded());
  EXPECT_FALSE(std::filesystem::exists(f.data));

  // A complete data copy is enough for a true answer, even with no bundle to copy from.
  makeCompleteSet(f.frames);
  EXPECT_TRUE(noBundle.seedFromBundleIfNeeded());

  // One missing file disqualifies the bundle as a whole. The store then falls back on judging the
  // data copy, copies none of the nine intact packs and writes no marker.
  std::filesystem::remove(f.bundle + "/idle-frames/quiet-000.png");
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  EXPECT_EQ(ops->copies, 0);
  EXPECT_FALSE(std::filesystem::exists(f.frames + "/assets-version.json"));
}

TEST_F(SeedingTest, FailedFinalRenameRestoresTheOldPack) {
  ASSERT_TRUE(store().seedFromBundleIfNeeded());
  markDataPacks();
  writeFile(f.frames + "/assets-version.json", R"({"format":"png","version":"old"})");
  // The swap of the sixth pack fails after its old copy went to bak.
  ops->failMove = [](const std::string& from, const std::string& to) {
    // Only the move from tmp to the final name matches. The move to bak has a dot after the slash
    // in its target, and the restoring move starts from a .bak- name, so both go through.
    return from.find(".meal-20261114-frames.tmp-") != std::string::npos && to.find("/meal-20261114-frames") != std::string::npos;
  };
  EXPECT_TRUE(store().seedFromBundleIfNeeded());  // the old copy is still complete
  for (const auto& name : {"idle-frames", "prone-frames", "office-20261119-frames"}) {
    // Packs ahead of the failed one are already new, while office comes later and keeps its mark:
    // seeding stops at the first failure.
    EXPECT_EQ(hasOld(name), std::string(name) == "office-20261119-frames") << name;
  }
  EXPECT_TRUE(hasOld("meal-20261114-frames"));
  EXPECT_TRUE(AssetStore::hasValidFrameDir(pack("meal-20261114-frames"), "meal-20261114-frames"));
  EXPECT_TRUE(transientFolders().empty());
  // The marker must stay stale here. A current one would make the next run accept the restored old
  // pack as up to date.
  EXPECT_EQ(readFile(f.frames + "/assets-version.json"), R"({"format":"png","version":"old"})");

  // The next run continues from the disk state.
  ops->failMove = nullptr;
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  EXPECT_FALSE(hasOld("meal-20261114-frames"));
  EXPECT_EQ(readFile(f.frames + "/assets-version.json"), kCurrentMarker);
}

TEST_F(SeedingTest, FailedMoveToBakLeavesThePackAndNoTmp) {
  ASSERT_TRUE(store().seedFromBundleIfNeeded());
  markDataPacks();
  // Without a marker every pack is due for a copy. Under a current one the complete packs would be
  // skipped and the failing move never reached.
  std::filesystem::remove(f.frames + "/assets-version.json");
  // Matches the old pack on its way to bak, but not "/.idle-frames.tmp-...", where a dot follows
  // the slash. The first step of the swap fails, so there is nothing to restore and only the tmp
  // copy to remove.
  ops->failMove = [](const std::string& from, const std::string&) { return from.find("/idle-frames") != std::string::npos; };
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  EXPECT_TRUE(hasOld("idle-frames"));
  EXPECT_TRUE(hasOld("prone-frames"));  // later packs untouched
  EXPECT_TRUE(transientFolders().empty());
}

TEST_F(SeedingTest, FailedCopyRemovesItsPartialTmp) {
  // The real copy has run by the time this reports failure, so a full tmp folder is on disk and
  // has to be cleaned up.
  ops->failCopyAfterCopying = [](const std::string& from, const std::string&) {
    return from.find("/yarn-20261121-frames") != std::string::npos;
  };
  // False this time, unlike in the failed moves above: there was no earlier yarn pack to fall back
  // on, so the set stays incomplete and gets no marker.
  EXPECT_FALSE(store().seedFromBundleIfNeeded());
  EXPECT_TRUE(AssetStore::hasValidFrameDir(pack("prone-frames"), "prone-frames"));
  EXPECT_FALSE(std::filesystem::exists(pack("yarn-20261121-frames")));
  EXPECT_TRUE(transientFolders().empty());
  EXPECT_FALSE(std::filesystem::exists(f.frames + "/assets-version.json"));
}

TEST_F(SeedingTest, IncompleteTmpCopyIsDropped) {
  // A source pack that only looks complete while it is checked: the copy loses
  // a file, so the tmp folder fails the rule.
  ops->failCopyAfterCopying = [](const std::string& from, const std::string& to) {
    // Damages the copy and then lets the step report success, so only a check of the tmp folder
    // itself can notice the loss before the swap.
    if (from.find("/bed-preview-20261108-frames") != std::string::npos) std::filesystem::remove(to + "/000000.png");
    return false;
  };
  EXPECT_FALSE(store().seedFromBundleIfNeeded());
  EXPECT_FALSE(std::filesystem::exists(pack("bed-preview-20261108-frames")));
  EXPECT_TRUE(transientFolders().empty());
}

TEST_F(SeedingTest, StaleTransientFoldersAreSwept) {
  makeDir(f.frames + "/.idle-frames.tmp-1111/sub");
  makeDir(f.frames + "/.lucky-cat-20261203-frames.bak-2222");
  writeFile(f.frames + "/.idle-frames.tmp-1111/sub/x.png", "x");
  writeFile(f.frames + "/.keep-me", "x");
  makeDir(f.frames + "/.other-frames.tmp-3333");
  EXPECT_TRUE(store().seedFromBundleIfNeeded());
  // Swept are tmp and bak folders of required packs, with their contents. A dot file of another
  // form stays, and so does a tmp folder whose pack is not in the table.
  EXPECT_EQ(transientFolders(), (std::vector<std::string>{".keep-me", ".other-frames.tmp-3333"}));
}

TEST_F(SeedingTest, UnwritableDataDirectoryAnswersFalse) {
  // The data directory would have to be made below a regular file.
  writeFile(f.root.file("plain"), "x");
  // Creating a folder below a regular file fails for root too, so the test does not depend on who
  // runs it.
  AssetStore blocked(f.root.file("plain/data"), f.bundle);
  EXPECT_FALSE(blocked.seedFromBundleIfNeeded());
  EXPECT_FALSE(blocked.hydrateBundleFrames(f.root.file("plain/target")));
}

TEST_F(SeedingTest, ConcurrentSeedingsCopyOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Every thread has its own store, so the exclusion cannot rest on a member of one object.
      // Whoever comes first copies, and the others then find a current marker: 10 copies in all,
      // not 40.
      if (AssetStore(f.data, f.bundle, ops).seedFromBundleIfNeeded()) ++complete;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete, 4);
  EXPECT_EQ(ops->copies, 10);
}

TEST_F(SeedingTest, InstalledVersionWithACompleteBundleSeedsFirst) {
  // Asking for the version is not a plain read: with a complete bundle it seeds the data copy
  // first, and copies nothing once the marker is current.
  EXPECT_EQ(store().installedAssetsVersion(), "2026-12-06");
  EXPECT_EQ(ops->copies, 10);
  EXPECT_EQ(readFile(f.frames + "/assets-version.json"), kCurrentMarker);
  ops->copies = 0;
  EXPECT_EQ(store().installedAssetsVersion(), "2026-12-06");
  EXPECT_EQ(ops->copies, 0);

  // Even when the seeding it triggers fails.
  writeFile(f.root.file("plain"), "x");
  // The version comes from the complete bundle, so it is answered although no data directory could
  // be made.
  EXPECT_EQ(AssetStore(f.root.file("plain/data"), f.bundle).installedAssetsVersion(), "2026-12-06");
}

TEST_F(SeedingTest, InstalledVersionWithoutABundleReadsTheMarker) {
  AssetStore noBundle(f.data, std::nullopt);
  makeCompleteSet(f.frames);
  EXPECT_EQ(noBundle.installedAssetsVersion(), std::nullopt);  // no marker
  // Without a bundle the marker's own version is reported, even an older one. Its format is not
  // compared with the frames, which are PNG here.
  writeFile(f.frames + "/assets-version.json", R"({"format":"webp","version":"2026-01-02"})");
  EXPECT_EQ(noBundle.installedAssetsVersion(), "2026-01-02");
  writeFile(f.frames + "/assets-version.json", R"({"format":"webp","version":""})");
  EXPECT_EQ(noBundle.installedAssetsVersion(), std::nullopt);
  // A good marker is put back first, so that the missing pack is the only reason left for having
  // no answer.
  writeFile(f.frames + "/assets-version.json", R"({"format":"webp","version":"2026-01-02"})");
  std::filesystem::remove_all(pack("office-20261119-frames"));
  EXPECT_EQ(noBundle.installedAssetsVersion(), std::nullopt);
}

TEST_F(SeedingTest, HydrationFillsOnlyWhatIsMissing) {
  std::string target = f.root.file("New.app/Contents/Resources");
  makeCompletePack(target, "idle-frames");
  writeFile(target + "/idle-frames/mine.txt", "kept");
  // Three frames are too few, so this pack is replaced as a folder and not topped up. That is why
  // mine.txt disappears from it.
  makeFrames(target + "/prone-frames", 3);
  writeFile(target + "/prone-frames/mine.txt", "dropped");
  writeFile(target + "/yarn-20261121-frames", "a file where a pack goes");

  EXPECT_TRUE(store().hydrateBundleFrames(target));
  EXPECT_TRUE(AssetStore(f.data, target).hasAllBundledFrames());
  EXPECT_TRUE(std::filesystem::exists(target + "/idle-frames/mine.txt"));
  EXPECT_FALSE(std::filesystem::exists(target + "/prone-frames/mine.txt"));
  // Ten packs less the complete idle-frames, which is left as it stands.
  EXPECT_EQ(ops->copies, 9);
}

TEST_F(SeedingTest, HydrationTakesTheDataCopyWithoutABundle) {
  makeCompleteSet(f.frames);
  // Marks the data copy as the source, since the frames alone would look the same from either
  // copy.
  writeFile(pack("office-20261119-frames") + "/from-data.txt", "x");
  std::string target = f.root.file("target");
  EXPECT_TRUE(AssetStore(f.data, std::nullopt).hydrateBundleFrames(target));
  EXPECT_TRUE(std::filesystem::exists(target + "/office-20261119-frames/from-data.txt"));

  // A pack in neither copy.
  std::filesystem::remove_all(pack("office-20261119-frames"));
  std::string other = f.root.file("other");
  EXPECT_FALSE(AssetStore(f.data, std::nullopt).hydrateBundleFrames(other));
  EXPECT_TRUE(AssetStore::hasValidFrameDir(other + "/idle-frames", "idle-frames"));  // what it copied stays
}

TEST(FileOps, CopyTreeCopiesOnlyRegularFilesAndFolders) {
  TempDir dir;
  makeDir(dir.file("from/sub"));
  writeFile(dir.file("from/a.png"), "a");
  writeFile(dir.file("from/sub/b.png"), "b");
  writeFile(dir.file("secret.txt"), "secret");
  // Under the common umask 022 a newly made file would get 0644, so 0640 shows that the mode was
  // carried over.
  std::filesystem::permissions(dir.file("from/a.png"), std::filesystem::perms(0640));
  // What a copy must never carry over: it could lead outside the copy or
  // block a reader.
  std::filesystem::create_symlink("a.png", dir.file("from/link.png"));
  std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("from/out.png"));
  // Points at the folder that holds "from", so a copy that followed it would descend into itself
  // again and again.
  std::filesystem::create_directory_symlink(dir.path(), dir.file("from/folder-frames"));
  ASSERT_EQ(::mkfifo(dir.file("from/fifo.png").c_str(), 0600), 0);
  ASSERT_TRUE(makeSocketFile(dir.file("from/socket.png")));

  AssetFileOps ops;
  ASSERT_TRUE(ops.copyTree(dir.file("from"), dir.file("to")));
  // Links, fifo and socket are left out without failing the copy.
  EXPECT_EQ(namesIn(dir.file("to")), (std::vector<std::string>{"a.png", "sub"}));
  EXPECT_EQ(readFile(dir.file("to/sub/b.png")), "b");
  EXPECT_EQ(std::filesystem::status(dir.file("to/a.png")).permissions(), std::filesystem::perms(0640));
  EXPECT_FALSE(ops.copyTree(dir.file("from"), dir.file("to")));  // the destination exists

  EXPECT_FALSE(ops.move(dir.file("from"), dir.file("to")));  // never replaces
  EXPECT_TRUE(ops.removeTree(dir.file("from")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("from")));
  EXPECT_EQ(readFile(dir.file("secret.txt")), "secret");  // links were removed, not followed
  // A missing tree counts as removed, so cleanup can run without checking first.
  EXPECT_TRUE(ops.removeTree(dir.file("missing")));
}

TEST(FileOps, UuidsAreUpperCaseVersionFour) {
  std::string a = makeUuidString(), b = makeUuidString();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // The text is 32 digits and four dashes. The first two groups with their dashes fill 8+1+4+1 =
  // 14 places, so index 14 starts the third group, where the version digit stands. The size check
  // above must come first to keep the index in range.
  EXPECT_EQ(a[14], '4');
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
}

}  // namespace
}  // namespace vobbin::test
