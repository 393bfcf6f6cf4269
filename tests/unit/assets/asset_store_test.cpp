// The read-only side of the frame-pack store: completeness, whole-set checks,
// the frame extension, the data-directory rule and frame path resolution.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include <unistd.h>

#include "assets/asset_store.h"
#include "common/files.h"
#include "pack_fixture.h"
#include "platform/fake/fake_platform.h"

namespace vobbin::test {
namespace {

// Checks the store's questions that change nothing on disk. Tables of cases build a folder, ask
// one question and compare the answer: is a pack complete, and which extension do the frames have.
// Further tests judge whole sets in the bundle and the data copy, and resolve request paths to
// files. Most folders come from the shared fixture helpers, which create real files in a temporary
// directory, so rules about names, counts and letter case meet a real file system.
struct CompletenessCase {
  const char* label;
  const char* pack;  // the table entry the folder is checked against
  size_t total;      // frame files including the named ones
  std::vector<std::string> names;
  bool complete;
};

class CompletenessTest : public ::testing::TestWithParam<CompletenessCase> {};

TEST_P(CompletenessTest, FolderAgainstTableEntry) {
  const auto& c = GetParam();
  TempDir dir;
  std::string folder = dir.file("pack");
  // The total covers frame files only. Names such as "extra.jpg" are written as well but do not
  // use up a place, so a case with 499 has 499 real frames plus its decoys.
  makeFrames(folder, c.total, c.names, ".webp");
  EXPECT_EQ(AssetStore::hasValidFrameDir(folder, c.pack), c.complete) << c.label;
}

// The names idle-frames must hold besides its count of 500. The cases below leave one out or
// disguise it.
const std::vector<std::string> kIdleAnchors{"quiet-000.webp", "quiet-blink-v5-008.webp", "track-up-v20261026-060.webp"};

// Takes `base` by value and extends that copy, so the shared anchor list stays unchanged from case
// to case.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Count and anchors are tested apart. Count cases sit on the edge, 500 against 499, with all
// anchors present. The idle cases with a missing or hidden anchor have 600 files, so the count
// cannot be what fails them. A name outside the table, which includes "IDLE-FRAMES", needs just
// one frame.
INSTANTIATE_TEST_SUITE_P(
    Table, CompletenessTest,
    ::testing::Values(
        CompletenessCase{"idle at its count", "idle-frames", 500, kIdleAnchors, true},
        CompletenessCase{"idle one short", "idle-frames", 499, kIdleAnchors, false},
        CompletenessCase{"499 files are enough for office", "office-20261119-frames", 499, {"000000.webp"}, true},
        CompletenessCase{"missing anchor", "idle-frames", 600, {"quiet-000.webp", "track-up-v20261026-060.webp"}, false},
        CompletenessCase{"upper-case anchor", "idle-frames", 500,
                         {"QUIET-000.WEBP", "quiet-blink-v5-008.webp", "track-up-v20261026-060.webp"}, true},
        CompletenessCase{"dot name is no anchor", "idle-frames", 600,
                         {".quiet-000.webp", "quiet-blink-v5-008.webp", "track-up-v20261026-060.webp"}, false},
        CompletenessCase{"dot names do not count", "idle-frames", 499, with(kIdleAnchors, {".extra.webp"}), false},
        CompletenessCase{"jpg does not count", "idle-frames", 499, with(kIdleAnchors, {"extra.jpg", "x.webp.txt"}),
                         false},
        CompletenessCase{"case twins count once", "idle-frames", 499, with(kIdleAnchors, {"F-0000.WEBP"}), false},
        CompletenessCase{"anchors in both extensions", "head-track-stand-20261204-frames", 180,
                         {"0000.png", "0045.png", "0182.webp", "0224.webp"}, true},
        CompletenessCase{"jpg anchor", "head-track-stand-20261204-frames", 180,
                         {"0000.png", "0045.png", "0182.webp", "0224.jpg"}, false},
        CompletenessCase{"unknown pack needs one frame", "other-frames", 1, {}, true},
        CompletenessCase{"unknown pack without frames", "other-frames", 0, {"readme.txt"}, false},
        CompletenessCase{"pack names are case-sensitive", "IDLE-FRAMES", 1, {}, true}),
    [](const auto& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "idle one short" becomes
      // "idle_one_short". Labels must stay distinct after this. The cast is needed because isalnum
      // is undefined for negative char values.
      for (char ch : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(Completeness, NotAFolderOrMissing) {
  TempDir dir;
  writeFile(dir.file("file"), "x");
  // Asks about a pack outside the table, which needs a single frame, so that the state of the path
  // decides and not a count.
  EXPECT_FALSE(AssetStore::hasValidFrameDir(dir.file("missing"), "other-frames"));
  EXPECT_FALSE(AssetStore::hasValidFrameDir(dir.file("file"), "other-frames"));
  EXPECT_FALSE(AssetStore::hasValidFrameDir(dir.file("file/below"), "other-frames"));
}

TEST(Completeness, UnreadableFolderIsIncomplete) {
  // Root ignores the permission bits, so the folder would be listed and found complete.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  TempDir dir;
  makeFrames(dir.file("pack"), 1);
  std::filesystem::permissions(dir.file("pack"), std::filesystem::perms::none);
  EXPECT_FALSE(AssetStore::hasValidFrameDir(dir.file("pack"), "other-frames"));
  // Gives access back so that the folder can be listed and deleted again.
  std::filesystem::permissions(dir.file("pack"), std::filesystem::perms::owner_all);
}

TEST(Completeness, SubfolderWithAFrameNameCounts) {
  TempDir dir;
  makeFrames(dir.file("pack"), 499, kIdleAnchors, ".webp");
  // The 500th entry is a folder. It counts by its name alone, as the check does not look at the
  // type, and a .png entry adds to .webp ones.
  makeDir(dir.file("pack/sub.png"));
  EXPECT_TRUE(AssetStore::hasValidFrameDir(dir.file("pack"), "idle-frames"));
}

TEST(WholeSet, BundleAndDataCopies) {
  StoreFolders f;
  AssetStore noBundle(f.data, std::nullopt);
  // Having no bundle is answered with false, as is a data copy whose folder does not exist yet.
  EXPECT_FALSE(noBundle.hasAllBundledFrames());
  EXPECT_FALSE(noBundle.hasAllExternalFrames());

  makeCompleteSet(f.bundle);
  makeCompleteSet(f.frames);
  AssetStore store(f.data, f.bundle);
  EXPECT_TRUE(store.hasAllBundledFrames());
  EXPECT_TRUE(store.hasAllExternalFrames());

  // One short pack of either copy breaks that copy only.
  std::filesystem::remove(f.bundle + "/lucky-cat-20261203-frames/000000.png");
  std::filesystem::remove_all(f.frames + "/head-track-prone-20261205-frames");
  EXPECT_FALSE(store.hasAllBundledFrames());
  EXPECT_FALSE(store.hasAllExternalFrames());
  // Completeness is judged pack by pack, so the broken neighbour does not affect this one.
  EXPECT_TRUE(AssetStore::hasValidFrameDir(f.bundle + "/idle-frames", "idle-frames"));
}

// The file paths start with "Resources/" or "data/frames/", the places StoreFolders uses for the
// bundle and the data copy.
struct ExtensionCase {
  const char* label;
  std::vector<std::string> files;  // relative to the temporary root
  bool withBundle;
  const char* expected;
};

class ExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionTest, FirstExistingQuietFrame) {
  const auto& c = GetParam();
  StoreFolders f;
  for (const auto& file : c.files) {
    // writeFile creates no folders, so the parent has to exist first.
    makeDir(parentPath(f.root.file(file)));
    writeFile(f.root.file(file), "x");
  }
  AssetStore store(f.data, c.withBundle ? std::optional<std::string>(f.bundle) : std::nullopt);
  EXPECT_EQ(store.detectedFrameExtension(), c.expected) << c.label;
}

// The place outranks the extension: a PNG in the bundle wins over a WebP in the data copy. Within
// one copy .webp comes before .png, and .webp is also the answer when neither is found. In the
// last case the file exists, but the store was given no bundle path.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtensionTest,
    ::testing::Values(
        ExtensionCase{"nothing", {}, true, ".webp"},
        ExtensionCase{"bundle png", {"Resources/idle-frames/quiet-000.png"}, true, ".png"},
        ExtensionCase{"bundle both", {"Resources/idle-frames/quiet-000.png", "Resources/idle-frames/quiet-000.webp"},
                      true, ".webp"},
        ExtensionCase{"bundle before data", {"Resources/idle-frames/quiet-000.png", "data/frames/idle-frames/quiet-000.webp"},
                      true, ".png"},
        ExtensionCase{"data png", {"data/frames/idle-frames/quiet-000.png"}, true, ".png"},
        ExtensionCase{"no bundle copy", {"Resources/idle-frames/quiet-000.png"}, false, ".webp"}));

TEST(DataDirectory, GivenDirectoryIsUsedUnchanged) {
  platform::fake::FakeBundle bundle;
  AssetStore store(std::string("/given"), bundle.resourcesPath());
  // Nothing is appended to a given directory, and it need not exist.
  EXPECT_EQ(store.dataDirectory(), "/given");
  EXPECT_EQ(store.bundleResourcesPath(), bundle.resourcesPath());
}

// Resolution over a bundle and a data copy that both hold idle-frames/quiet-000.png,
// with decoy files beside the pack copies.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& root : {f.bundle, f.frames}) {
      makeFrames(root + "/idle-frames", 1, {"quiet-000.png"});
      // A non-ASCII letter, a digit and an underscore are all allowed in a pack name.
      makeFrames(root + "/猫_2-frames", 1, {"a.png"});
      writeFile(root + "/secret.png", "secret");
      writeFile(root + "/idle-frames.png", "decoy");
    }
    makeFrames(f.frames + "/prone-frames", 1, {"only-data.png"});
    writeFile(f.root.file("secret.png"), "secret");
    // Shares its first letters with the bundle folder "Resources", so a check that only compares
    // path prefixes as text would take it for a part of the bundle.
    makeDir(f.root.file("Resources-x/idle-frames"));
    writeFile(f.root.file("Resources-x/idle-frames/quiet-000.png"), "sibling");
  }
  StoreFolders f;
};

TEST_F(ResolveTest, BundleFirstThenData) {
  AssetStore store(f.data, f.bundle);
  std::vector<std::string> both{f.bundle + "/idle-frames/quiet-000.png", f.frames + "/idle-frames/quiet-000.png"};
  EXPECT_EQ(store.resolveFrameCandidates("idle-frames/quiet-000.png"), both);
  // Slashes at both ends are trimmed, however many. A doubled slash inside the path is refused, as
  // the next test shows.
  EXPECT_EQ(store.resolveFrameCandidates("///idle-frames/quiet-000.png//"), both);
  EXPECT_EQ(store.resolveFrameFile("idle-frames/quiet-000.png"), both.front());
  EXPECT_EQ(store.resolveFrameCandidates("prone-frames/only-data.png"),
            std::vector<std::string>{f.frames + "/prone-frames/only-data.png"});
  EXPECT_EQ(store.resolveFrameCandidates("猫_2-frames/a.png").size(), 2u);
  // Existence only: the pack folder itself is a candidate.
  EXPECT_EQ(store.resolveFrameCandidates("idle-frames").size(), 2u);

  AssetStore dataOnly(f.data, std::nullopt);
  // The copy in the bundle folder still exists, but a store without a bundle path does not look
  // there.
  EXPECT_EQ(dataOnly.resolveFrameCandidates("idle-frames/quiet-000.png"), std::vector<std::string>{both.back()});
}

TEST_F(ResolveTest, RefusedPathsGiveNothing) {
  AssetStore store(f.data, f.bundle);
  // Several of these lead to files that SetUp created, such as both secret.png files, the sibling
  // folder's frame and the doubled slash, so their refusal cannot come from a missing file. The
  // entry with a NUL needs its length spelled out, 25 + 1 + 4 = 30 bytes, because a plain literal
  // would end at the NUL and become a valid path.
  const std::vector<std::string> refused{
      "",
      "/",
      "idle-frames/missing.png",
      "idle-frames/../secret.png",
      "idle-frames/../../secret.png",
      "../Resources-x/idle-frames/quiet-000.png",
      "idle-frames/quiet..000.png",
      "idle-frames\\quiet-000.png",
      "idle-frames//quiet-000.png",
      "secret.png",
      "idle-frames.png",
      "/etc/passwd",
      "frames/idle-frames/quiet-000.png",
      "idle frames-frames/quiet-000.png",
      "idle.x-frames/quiet-000.png",
      "Idle-Frames/quiet-000.png",
      "idle-FRAMES/quiet-000.png",
      "idle-frames/quiet\x01-000.png",
      std::string("idle-frames/quiet-000.png\0.txt", 30),
      "idle-frames/quiet-000.png\x7f",
      "\xff\xfe-frames/quiet-000.png",
  };
  for (const auto& path : refused) {
    EXPECT_TRUE(store.resolveFrameCandidates(path).empty()) << path;
    EXPECT_FALSE(store.resolveFrameFile(path).has_value()) << path;
  }
}

}  // namespace
}  // namespace vobbin::test
