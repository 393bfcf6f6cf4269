// The packs the build draws, seeded for real and served through the scheme
// server on real thread queues.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "assets/asset_scheme_handler.h"
#include "assets/asset_store.h"
#include "common/files.h"
#include "platform/fake/fake_dispatch.h"
#include "platform/posix/thread_queues.h"
#include "support/temp_dir.h"
#include "unit/assets/recording_task.h"

namespace vobbin::test {
namespace {

// Checks the built frame packs straight from the bundle folder, then through stores that seed a
// data folder from it and a handler that serves frames from reader threads. Each store gets a data
// folder under a TempDir. Requests go through fetchAll, which starts the tasks and pumps the main
// queue on the test thread, so the recorded tasks are examined after it returns. Expected bodies
// are read from disk and compared byte for byte.
const std::string kBundle = VOBBIN_TEST_BUNDLE_RESOURCES;

// The cast matters: where char is signed, a byte of 0x80 or more would sign-extend and overwrite
// the higher bits. The caller must ensure four bytes exist from `at`, as the index is unchecked.
// Bytes 00 00 01 20 give 1 * 256 + 32 = 288.
uint32_t bigEndian(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Fetches every URL through a handler on a pool of readers, pumping the main
// queue on this thread until all are answered (bounded).
std::vector<std::shared_ptr<RecordingTask>> fetchAll(const std::shared_ptr<const AssetStore>& store,
                                            const std::vector<std::string>& urls) {
  // Both queues are declared before the handler that uses them, so they outlive this function's
  // reference to it.
  platform::ThreadQueue readers(4);
  platform::fake::FakeMainQueue main;
  auto handler = AssetSchemeHandler::create(store, readers, main);
  std::vector<std::shared_ptr<RecordingTask>> tasks;
  uint64_t id = 1;
  for (const auto& url : urls) {
    tasks.push_back(std::make_shared<RecordingTask>(id++, url));
    handler->startTask(tasks.back());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Pump before reading the count, so finished work waiting on the main queue is counted. After
    // 60 seconds the tasks come back as they are, and the callers' checks on `calls` expose
    // unanswered ones.
    main.runUntilIdle();
    if (handler->liveTaskCount() == 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return tasks;
}

TEST(BundlePacks, EveryGeneratedPackIsCompleteWithSmallPngFrames) {
  TempDir data;
  AssetStore store(data.path(), kBundle);
  // Stop here on an incomplete bundle, because directory_iterator throws on a missing folder.
  ASSERT_TRUE(store.hasAllBundledFrames()) << kBundle;
  EXPECT_EQ(store.detectedFrameExtension(), ".png");
  size_t frames = 0;
  for (const auto& pack : AssetStore::requiredFrameDirs()) {
    for (const auto& entry : std::filesystem::directory_iterator(kBundle + "/" + pack)) {
      auto bytes = readFileCapped(entry.path().string(), 1 << 20);
      // The height field ends at byte 23, so the size must be checked before the header reads
      // below.
      ASSERT_TRUE(bytes && bytes->size() > 24) << entry.path();
      EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1a\n") << entry.path();
      // A PNG has an 8-byte signature, then the chunk length and type at 4 bytes each, so the IHDR
      // width starts at byte 16 and the height at byte 20.
      EXPECT_EQ(bigEndian(*bytes, 16), 288u) << entry.path();
      EXPECT_EQ(bigEndian(*bytes, 20), 312u) << entry.path();
      EXPECT_LT(bytes->size(), 24u * 1024) << entry.path();
      ++frames;
    }
  }
  EXPECT_GE(frames, 2290u);
}

// The pet page rests the cat on the first frame of every move of these packs:
// all of them must be the one rest pose, and every move must move.
TEST(BundlePacks, RestingPacksStartEveryMoveOnTheRestPose) {
  struct Case {
    std::string dir, prefix;
    // `count` is a multiple of `move`: 240 / 8 gives 30 moves and 100 / 20 gives 5.
    int digits, count, move;
  };
  const Case cases[] = {{"idle-frames", "quiet-", 3, 240, 8}, {"bed-preview-20261108-frames", "", 6, 100, 20}};
  for (const auto& c : cases) {
    auto frame = [&](int i) {
      char name[64];
      // The `*` takes the zero-padded width from `digits`: frame 7 becomes quiet-007.png in one
      // pack and 000007.png in the other.
      std::snprintf(name, sizeof name, "%s%0*d.png", c.prefix.c_str(), c.digits, i);
      return readFileCapped(kBundle + "/" + c.dir + "/" + name, 1 << 20).value_or("");
    };
    std::string rest = frame(0);
    // A missing file reads as an empty string, so without this check an absent pack would match
    // itself at every start.
    ASSERT_FALSE(rest.empty()) << c.dir;
    for (int start = 0; start < c.count; start += c.move) {
      EXPECT_EQ(frame(start), rest) << c.dir << " move at " << start;
      bool moves = false;
      for (int k = 1; k < c.move; ++k) moves = moves || frame(start + k) != rest;
      EXPECT_TRUE(moves) << c.dir << " move at " << start;
    }
  }
}

TEST(BundlePacks, SeedsTheRealPacksOnceAndServesThemConcurrently) {
  TempDir data;
  auto store = std::make_shared<AssetStore>(data.path(), kBundle);
  ASSERT_TRUE(store->seedFromBundleIfNeeded());
  EXPECT_TRUE(store->hasAllExternalFrames());
  EXPECT_EQ(store->installedAssetsVersion(), "2026-12-06");

  std::vector<std::string> urls, files;
  for (const auto& entry : std::filesystem::directory_iterator(kBundle + "/idle-frames")) {
    std::string name = entry.path().filename().string();
    // `urls` and `files` grow together and fetchAll keeps the order, so index i means the same
    // frame in all three lists.
    urls.push_back("vobbin-asset://frames/idle-frames/" + name);
    files.push_back(entry.path().string());
  }
  auto tasks = fetchAll(store, urls);
  for (size_t i = 0; i < tasks.size(); ++i) {
    // A served file records three calls, while a failed one records a single "fail".
    ASSERT_EQ(tasks[i]->calls.size(), 3u) << urls[i];
    EXPECT_EQ(tasks[i]->status, 200) << urls[i];
    EXPECT_EQ(tasks[i]->body, readFileCapped(files[i], 1 << 20).value()) << urls[i];
    EXPECT_EQ(tasks[i]->headers["Content-Type"], "image/png");
  }
}

TEST(BundlePacks, PackMissingFromTheBundleComesFromTheDataCopy) {
  TempDir root;
  std::string data = root.file("data"), bundle = root.file("Resources");
  ASSERT_TRUE(AssetStore(data, kBundle).seedFromBundleIfNeeded());
  AssetFileOps ops;
  ASSERT_TRUE(ops.createDirectories(bundle));
  for (const auto& pack : AssetStore::requiredFrameDirs()) {
    // Leaving out one pack makes this bundle incomplete while the data folder, seeded from the
    // full one, has them all.
    if (pack == "yarn-20261121-frames") continue;
    ASSERT_TRUE(ops.copyTree(kBundle + "/" + pack, bundle + "/" + pack));
  }
  auto store = std::make_shared<AssetStore>(data, bundle);
  EXPECT_FALSE(store->hasAllBundledFrames());
  EXPECT_TRUE(store->hasAllExternalFrames());
  // With an incomplete bundle, seeding writes nothing and answers from the data copy.
  EXPECT_TRUE(store->seedFromBundleIfNeeded());
  EXPECT_EQ(store->installedAssetsVersion(), "2026-12-06");

  std::string dataFrame = data + "/frames/yarn-20261121-frames/000042.png";
  auto tasks = fetchAll(store, {"vobbin-asset://frames/yarn-20261121-frames/000042.png",
                                "vobbin-asset://frames/yarn-20261121-frames/000100.png"});
  ASSERT_EQ(tasks[0]->calls.size(), 3u);
  EXPECT_EQ(tasks[0]->body, readFileCapped(dataFrame, 1 << 20).value());
  EXPECT_EQ(tasks[1]->calls, std::vector<std::string>{"fail"});
  EXPECT_EQ(tasks[1]->error, -1100);

  // Hydrating a new bundle folder puts the missing pack back.
  EXPECT_TRUE(store->hydrateBundleFrames(bundle));
  EXPECT_TRUE(store->hasAllBundledFrames());
}

}  // namespace
}  // namespace vobbin::test
