// The application walking on a real desktop: Xvfb with openbox, windows of
// known geometry from our X test client, self-test scripts that poll the
// host's roaming state with bounded waits, and this driver watching the pet
// panel through X (and moving or closing a window under the walking cat).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "e2e/roaming/app_session.h"

namespace vobbin::e2e {
namespace {

Json surfaceNamed(const Json& state, const std::string& id) {
  for (const auto& s : state["availableSurfaces"]) {
    if (s["id"] == id) return s;
  }
  return Json();
}

// The inset of every surface's ends: the floor starts that far from the screen's left.
double inset(const Json& state) { return surfaceNamed(state, "bottom")["minX"].get<double>(); }

class Roaming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Display::get().ok()) return;
    home_ = std::make_unique<test::TempDir>();
    wm_ = xtest::startOpenbox(Display::get().c, Display::get().root, home_->path());
  }
  static void TearDownTestSuite() {
    wm_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!Display::get().ok()) GTEST_SKIP() << "no X server";
    if (!wm_) GTEST_SKIP() << "openbox did not start";
    ASSERT_TRUE(windows_.ready());
  }

  static inline std::unique_ptr<test::TempDir> home_;
  static inline std::unique_ptr<xtest::Child> wm_;
  TestWindows windows_;
};

TEST_F(Roaming, SurfacesAreTheDecoratedTopsOneSplitByAFrontWindow) {
  xcb_window_t back = windows_.make("100 300 1000 300");
  xcb_window_t front = windows_.make("450 200 300 200");  // across back's top
  ASSERT_TRUE(back && front);
  ASSERT_TRUE(windows_.raiseAbove(front, back));
  AppRun app(scriptNamed("surfaces.js"));
  auto result = app.result(60);
  ASSERT_TRUE(result) << app.errors();
  const Json& state = (*result)["state"];
  const double half = inset(state);
  const Rect b = decoratedFrame(back), f = decoratedFrame(front);
  const std::string backId = "window:" + std::to_string(back), frontId = "window:" + std::to_string(front);

  auto expect = [&](const std::string& id, double y, double minX, double maxX) {
    Json s = surfaceNamed(state, id);
    ASSERT_TRUE(s.is_object()) << id << " in " << state["availableSurfaces"].dump();
    EXPECT_EQ(s["y"], y) << id;
    EXPECT_EQ(s["minX"], minX) << id;
    EXPECT_EQ(s["maxX"], maxX) << id;
  };
  expect(frontId, coreTop(f), f.minX() + half, f.maxX() - half);
  expect(backId + ":0", coreTop(b), b.minX() + half, f.minX() - half);
  expect(backId + ":1", coreTop(b), f.maxX() + half, b.maxX() - half);
  EXPECT_EQ(state["availableSurfaces"].size(), 4u) << "the floor and three tops";
  EXPECT_EQ(surfaceNamed(state, "bottom")["maxX"], Display::get().width - half);
  windows_.destroy(front);
  windows_.destroy(back);
}

// Walks the cat on a window, then moves it one point (or closes it) mid-walk.
void walkAndDisturb(TestWindows& windows, bool close) {
  xcb_window_t w = windows.make("100 300 1000 300");
  ASSERT_TRUE(w);
  const double top = coreTop(decoratedFrame(w));
  AppRun app(scriptNamed("walk_window.js"));
  Display& d = Display::get();

  std::optional<xcb_window_t> panel;
  std::optional<Point> last;
  int level = 0;         // consecutive horizontal moves at one height
  bool acted = false;    // the window was moved or closed
  bool hidden = false;   // the panel was unmapped after that
  std::optional<Point> shownAt;  // where it stood once shown again, still for a second (a loaded host moves late)
  std::vector<uint32_t> states, desktop;
  auto stillSince = std::chrono::steady_clock::now();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app.running() && std::chrono::steady_clock::now() < end && !shownAt) {
    if (!panel && (panel = app.findPanel())) {
      // Unmaps are told as events: the panel may be out for a few milliseconds only.
      uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(d.c, *panel, XCB_CW_EVENT_MASK, &mask);
      d.sync();
    }
    while (xcb_generic_event_t* e = xcb_poll_for_event(d.c)) {
      if ((e->response_type & 0x7f) == XCB_UNMAP_NOTIFY && acted) hidden = true;
      std::free(e);
    }
    std::optional<Point> at;
    if (panel && viewable(*panel)) at = rootPosition(*panel);
    const auto now = std::chrono::steady_clock::now();
    if (at != last) stillSince = now;
    if (at && last && *at != *last && !acted) {
      level = at->y == last->y ? level + 1 : 0;
      if (level >= 3) {  // walking, not the jump onto the top
        if (close) {
          windows.destroy(w);
        } else {
          moveBy(w, 1, 0);
        }
        acted = true;
      }
    }
    if (at && acted && hidden && now - stillSince > std::chrono::milliseconds(1000)) {
      shownAt = at;
      states = cardinals(*panel, "_NET_WM_STATE", XCB_ATOM_ATOM);
      desktop = cardinals(*panel, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
    }
    last = at;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto result = app.result(5);
  ASSERT_TRUE(result) << app.errors();
  ASSERT_TRUE(acted) << "the panel never walked: " << (*result)["last"].dump();
  const Json& r = *result;

  // On the top: the paw at the top's height, the real panel moving.
  EXPECT_EQ(r["onWindow"]["surfaceID"], "window:" + std::to_string(w));
  EXPECT_EQ(r["onWindow"]["pawY"], top);
  ASSERT_TRUE(r["walking"].is_object()) << r.dump();
  std::vector<double> xs;
  for (const auto& s : r["trace"]) {
    if (s["moving"] == true && s["surfaceID"] == r["onWindow"]["surfaceID"]) {
      EXPECT_EQ(s["pawY"], top);
      xs.push_back(s["pawX"]);
    }
  }
  ASSERT_GE(xs.size(), 2u);
  EXPECT_NE(xs.front(), xs.back());

  // Then on the floor, shown again where the host put it.
  ASSERT_TRUE(r["floor"].is_object()) << r.dump();
  const Json& final = r["last"];
  EXPECT_EQ(final["surfaceID"], "bottom");
  EXPECT_EQ(final["pawY"], surfaceNamed(final, "bottom")["y"]) << r.dump();
  EXPECT_TRUE(hidden) << "the panel was ordered out while the page stopped";
  ASSERT_TRUE(shownAt) << "the panel was not shown again";
  const Json& frame = final["panelFrame"];
  // Where the host put it, in whole pixels (the floor leaves it partly below the screen).
  EXPECT_EQ(shownAt->x, std::lround(frame["x"].get<double>()));
  EXPECT_EQ(shownAt->y, std::lround(d.height - frame["y"].get<double>() - frame["height"].get<double>()))
      << "the window manager placed the remapped panel anew";
  // Still above, on every desktop (openbox's sticky), out of the taskbar.
  for (const char* name : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}) {
    xcb_atom_t a = xtest::internAtom(d.c, name);
    EXPECT_NE(std::find(states.begin(), states.end(), a), states.end()) << name;
  }
  EXPECT_EQ(desktop, std::vector<uint32_t>{0xFFFFFFFFu});
  if (!close) windows.destroy(w);
}

TEST_F(Roaming, AWindowMovedOnePointMidWalkPutsTheCatOnTheFloor) { walkAndDisturb(windows_, false); }

TEST_F(Roaming, AWindowClosedMidWalkPutsTheCatOnTheFloor) { walkAndDisturb(windows_, true); }

TEST_F(Roaming, ABottomDockRaisesTheFloorAndTheEdgeWalkEndsAtItsEnd) {
  const double screenW = Display::get().width, screenH = Display::get().height;
  xcb_window_t dock = windows_.make("0 " + std::to_string(int(screenH) - 40) + " " + std::to_string(int(screenW)) +
                                    " 40 type=dock strut-bottom=40");
  ASSERT_TRUE(dock);
  AppRun app(scriptNamed("edge.js"));
  auto result = app.result(60);
  ASSERT_TRUE(result) << app.errors();
  const Json& r = *result;
  const Json& first = r["first"];
  ASSERT_EQ(first["availableSurfaces"].size(), 1u) << "a dock is no surface: " << first.dump();
  const Json floor = first["availableSurfaces"][0];
  EXPECT_EQ(floor["id"], "bottom");
  EXPECT_EQ(floor["y"], 40) << "the floor stands on the dock";
  EXPECT_EQ(first["pawY"], 40);

  EXPECT_EQ(r["placed"]["pawX"], floor["maxX"].get<double>() - 180);
  ASSERT_TRUE(r["walking"].is_object()) << r.dump();
  ASSERT_TRUE(r["done"].is_object()) << r.dump();
  EXPECT_EQ(r["done"]["pawX"], floor["maxX"]) << "exactly at the floor's right end";
  EXPECT_EQ(r["done"]["pawY"], 40);
  windows_.destroy(dock);
}

}  // namespace
}  // namespace vobbin::e2e
