// One step of the 1/60 s pointer check on the fake platform: the pointer
// over empty panel space (nothing to send), and moving beside the cat so
// that every step posts a cursorTrack to the page.
#include <benchmark/benchmark.h>

#include "app/pet_delegate.h"
#include "platform/fake/fake_platform.h"
#include "support/temp_dir.h"

namespace vobbin {
namespace {

class NoChat final : public ChatService {
 public:
  bool hasCloudSession() override { return false; }
  std::optional<std::string> cloudSessionToken() override { return std::nullopt; }
  void reportCloudPresence(const std::string&, int64_t) override {}
  void syncCloudSchedule(int64_t, int64_t) override {}
  void triggerCloudWakeAndSync(std::function<void(Json)>) override {}
  void flushLocalSleepQueue(std::optional<std::string>, std::optional<std::string>, std::function<void(bool)>) override {}
};

class NoAssets final : public AssetService {
 public:
  bool hasAllBundledFrames() override { return true; }
  std::string detectedFrameExtension() override { return ".png"; }
  void seedFromBundleIfNeeded() override {}
  std::shared_ptr<platform::URLSchemeHandler> makeSchemeHandler() override { return nullptr; }
};

// A launched host whose page has booted, the paw at (700, 300) at scale 1:
// the panel is 504 x 413 at (448, 237), the cat's area (180, 194, 144, 156).
struct Host {
  Host() {
    platform.process.env["VOBBIN_TEST_DATA_DIR"] = dir.path();
    HostServices services;
    services.makeChat = [](platform::Platform&, const std::string&) { return std::make_unique<NoChat>(); };
    services.makeAssets = [](platform::Platform&, const std::string&) { return std::make_shared<NoAssets>(); };
    services.makeUpdater = [](platform::Platform&, UpdateCallbacks) { return std::unique_ptr<UpdateService>(); };
    delegate = prepareApplication(platform, std::move(services));
    platform.app.run();
    page().postFromPage(Json{{"type", "ready"}});
    page().postFromPage(Json{{"type", "resizePet"}, {"scale", 1}});
    delegate->petPanel().setPaw(Point{700, 300});
  }
  platform::fake::FakeWebView& page() {
    return dynamic_cast<platform::fake::FakeWebView&>(*delegate->petPage().view());
  }
  Point screenOf(Point page) {
    Rect frame = delegate->petPanel().panel().frame();
    return Point{frame.minX() + page.x, frame.maxY() - page.y};
  }

  platform::fake::FakePlatform platform;
  test::TempDir dir;
  std::shared_ptr<PetDelegate> delegate;
};

void BM_PointerStepOverEmptySpace(benchmark::State& state) {
  Host host;
  host.platform.pointerState.at = host.screenOf(Point{20, 20});
  PetPanel& panel = host.delegate->petPanel();
  for (auto _ : state) panel.updateMousePassthrough(false);
  state.counters["posts"] = static_cast<double>(host.page().scripts.size());
}
BENCHMARK(BM_PointerStepOverEmptySpace);

void BM_PointerStepPostingCursorTrack(benchmark::State& state) {
  Host host;
  PetPanel& panel = host.delegate->petPanel();
  const Point a = host.screenOf(Point{230, 240}), b = host.screenOf(Point{231, 240});
  auto& scripts = host.page().scripts;
  size_t posts = 0;
  bool flip = false;
  for (auto _ : state) {
    host.platform.pointerState.at = (flip = !flip) ? a : b;
    panel.updateMousePassthrough(false);
    if (scripts.size() >= 1024) {
      posts += scripts.size();
      scripts.clear();
    }
  }
  posts += scripts.size();
  state.counters["posts_per_step"] = static_cast<double>(posts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PointerStepPostingCursorTrack);

}  // namespace
}  // namespace vobbin

BENCHMARK_MAIN();
