// One read of the window list from a real X server: 50 windows of our test
// client under openbox, read through xcb as the application reads it.
//
//   tests/e2e/with-xvfb.sh <build>/tests/bench/roaming/roam_x11_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "integration/roaming/x_session.h"
#include "platform/gtk/x11_window_list.h"
#include "support/temp_dir.h"

namespace vobbin {
namespace {

xcb_connection_t* gConnection = nullptr;
xcb_window_t gRoot = 0;
Rect gRootRect;

void BM_ReadWindowList(benchmark::State& state) {
  platform::gtk::XcbWindowReader reader(gConnection, gRoot);
  size_t count = 0;
  for (auto _ : state) {
    auto entries = reader.read(gRootRect, 1);
    count = entries.size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["windows"] = static_cast<double>(count);
}
BENCHMARK(BM_ReadWindowList)->Unit(benchmark::kMicrosecond);

// As the application reads once its watch follows the clients: their state,
// desktop and extents are kept until the watch says they changed, so each
// read after a change asks where each window is and whether it is mapped.
void BM_ReadWindowListWatched(benchmark::State& state) {
  platform::gtk::XcbListWatch watch(nullptr);
  if (!watch.ok()) {
    state.SkipWithError("the watch did not connect");
    return;
  }
  platform::gtk::XcbWindowReader reader(gConnection, gRoot);
  platform::gtk::readWatched(reader, &watch, gRootRect, 1);  // the first read, which asks all
  size_t count = 0;
  for (auto _ : state) {
    watch.drain();
    auto entries = platform::gtk::readWatched(reader, &watch, gRootRect, 1).entries;
    count = entries.size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["windows"] = static_cast<double>(count);
}
BENCHMARK(BM_ReadWindowListWatched)->Unit(benchmark::kMicrosecond);

// For scale: what this server takes for one round trip, and for one property
// of each of the 50 windows (a first read asks six things of each).
void BM_RoundTrip(benchmark::State& state) {
  for (auto _ : state) std::free(xcb_get_input_focus_reply(gConnection, xcb_get_input_focus(gConnection), nullptr));
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond);

void BM_OnePropertyOf50Windows(benchmark::State& state) {
  platform::gtk::XcbWindowReader reader(gConnection, gRoot);
  const auto windows = reader.clients().frontToBack;
  const xcb_atom_t atom = xtest::internAtom(gConnection, "_NET_WM_STATE");
  std::vector<xcb_get_property_cookie_t> cookies(windows.size());
  for (auto _ : state) {
    for (size_t i = 0; i < windows.size(); ++i) {
      cookies[i] = xcb_get_property(gConnection, 0, windows[i], atom, XCB_ATOM_ATOM, 0, 64);
    }
    for (auto cookie : cookies) std::free(xcb_get_property_reply(gConnection, cookie, nullptr));
  }
}
BENCHMARK(BM_OnePropertyOf50Windows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vobbin

int main(int argc, char** argv) {
  using namespace vobbin;
  int number = 0;
  gConnection = xcb_connect(nullptr, &number);
  if (xcb_connection_has_error(gConnection)) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(gConnection));
  for (int i = 0; i < number; ++i) xcb_screen_next(&it);
  gRoot = it.data->root;
  gRootRect = Rect{0, 0, double(it.data->width_in_pixels), double(it.data->height_in_pixels)};

  test::TempDir home;
  auto wm = xtest::startOpenbox(gConnection, gRoot, home.path());
  if (!wm) {
    std::fprintf(stderr, "openbox did not start\n");
    return 1;
  }
  xtest::Child client({VOBBIN_ROAM_X_CLIENT}, true);
  if (client.readLine(5) != "ready") return 1;
  for (int i = 0; i < 50; ++i) {
    std::string request = std::to_string(20 * i) + " " + std::to_string(10 * i) + " 400 300";
    if (!client.ask("window " + request)) return 1;
  }
  platform::gtk::XcbWindowReader reader(gConnection, gRoot);
  if (!xtest::waitUntil([&] { return reader.read(gRootRect, 1).size() >= 50; }, 10)) {
    std::fprintf(stderr, "the windows were not all managed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
