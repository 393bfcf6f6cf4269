// The surfaces of one window snapshot, rebuilt from scratch as every 0.25 s.
//
// Fifty windows that cross: 25 wide, thin bars (the lines to cut) stacked
// alternately with 25 tall posts in front of them, so every bar's top line is
// cut by every post above it in the stack and splits into a piece per post
// (about 350 surfaces in all).
#include <benchmark/benchmark.h>

#include "roaming/roam_geometry.h"

namespace vobbin {
namespace {

std::vector<RoamWindow> crossingWindows() {
  std::vector<RoamWindow> windows;
  for (int k = 0; k < 25; ++k) {
    windows.push_back({2 * k, Rect{40.0 + 56 * k, 50, 10, 650}});      // a post
    windows.push_back({2 * k + 1, Rect{20, 100.0 + 20 * k, 1400, 10}});  // a bar
  }
  return windows;
}

void BM_SurfacesOf50CrossingWindows(benchmark::State& state) {
  const Rect screen{0, 0, 1440, 900}, visible{0, 0, 1440, 875};
  RoamPetMetrics metrics;
  metrics.topReach = 100;
  metrics.runHalfWidth = 20;
  const auto windows = crossingWindows();
  size_t count = 0;
  for (auto _ : state) {
    auto surfaces = RoamGeometry::surfaces(screen, visible, windows, metrics);
    count = surfaces.size();
    benchmark::DoNotOptimize(surfaces);
  }
  state.counters["surfaces"] = static_cast<double>(count);
}
BENCHMARK(BM_SurfacesOf50CrossingWindows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vobbin

BENCHMARK_MAIN();
