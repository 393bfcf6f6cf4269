// One step of the 1/60 s pointer check on the fake platform: the pointer
// over empty panel space (nothing to send), and moving beside the cat, a
// page frame after the last post, so that every step posts a cursorTrack.
#include <benchmark/benchmark.h>

#include "unit/app/host_fixture.h"

namespace vobbin {
namespace {

// A launched host whose page has booted, the paw at (700, 300) at scale 1:
// the panel is 504 x 413 at (448, 237), the cat's area (180, 194, 144, 156).
struct Host {
  Host() {
    platform.process.env["VOBBIN_TEST_DATA_DIR"] = dir.path();
    log->allBundled = true;
    delegate = prepareApplication(platform, test::recordingServices(log));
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
  std::shared_ptr<test::ServiceLog> log = std::make_shared<test::ServiceLog>();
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
  size_t tracks = 0;
  auto count = [&] {
    for (const auto& script : scripts) tracks += script.find("\"cursorTrack\"") != std::string::npos;
    scripts.clear();
  };
  bool flip = false;
  for (auto _ : state) {
    // The host sends at most one offset per page frame: past it, untimed. The
    // pointer holds still meanwhile, so no step of the host's timer posts.
    state.PauseTiming();
    host.platform.mainQueue().advance(0.1);
    host.platform.pointerState.at = (flip = !flip) ? a : b;
    state.ResumeTiming();
    panel.updateMousePassthrough(false);
    if (scripts.size() >= 1024) count();
  }
  count();
  state.counters["tracks_per_step"] = static_cast<double>(tracks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PointerStepPostingCursorTrack);

}  // namespace
}  // namespace vobbin

BENCHMARK_MAIN();
