/*
 * Checks the geometry behind roaming: which lines the pet can stand on, which line a dropped pet
 * snaps to, and how far its panel may leave the screen. surfaces turns a screen, its visible frame
 * and a front-to-back window list into RoamSurface lines, the floor first and then window tops in
 * list order; snap chooses from such a list. y grows upwards, so a window's top edge is y plus
 * height. Most expected numbers follow from the default metrics of pet(): 100 points of headroom
 * above a line and 20 points taken off at each end.
 */
#include "roaming/roam_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace vobbin {

// googletest finds this through the namespace of RoamSurface, so it has to stay outside the
// unnamed namespace below.
void PrintTo(const RoamSurface& s, std::ostream* os) {
  *os << "{" << s.id << " y=" << s.y << " " << s.minX << ".." << s.maxX << "}";
}

namespace {

using RoamGeometry::clampVisible;
using RoamGeometry::snap;
using RoamGeometry::surfaces;

// Every ordered comparison with NaN is false, so a range check can let it through or reject it
// depending on how it is written. The tables therefore try it as an input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Rect kScreen{0, 0, 1440, 900};
const Rect kVisible{0, 0, 1440, 875};  // headroom ends at 875 - 100 = 775

// The pet needs topReach free points above a line, and its centre keeps half away from both ends.
RoamPetMetrics pet(double topReach = 100, double half = 20) {
  RoamPetMetrics m;
  m.topReach = topReach;
  m.runHalfWidth = half;
  return m;
}

// The floor of kScreen: 8 points above the bottom edge, with 0 and 1440 moved in by the half width
// of 20.
const RoamSurface kFloor{"bottom", 8, 20, 1420};

struct SurfaceCase {
  const char* name;
  Rect screen, visible;
  std::vector<RoamWindow> windows;  // front to back
  std::vector<RoamSurface> expected;
  // Placed last and given a default so that rows can leave it out.
  RoamPetMetrics metrics = pet();
};

// A visible frame that starts up to 16 points above the screen's bottom leaves the floor at 8;
// from 17 on the floor lies on the frame's lower edge. Headroom is inclusive: 8 + 100 = 108 fits
// under a visible top of 108, but not under 107.5. On a screen 40 wide both insets meet at 20, and
// a line without length is dropped.
TEST(RoamSurfaces, FloorRule) {
  const SurfaceCase cases[] = {
      {"no windows: the floor inset at both ends", kScreen, kVisible, {}, {kFloor}},
      {"a 16-point gap keeps the floor near the edge", kScreen, Rect{0, 16, 1440, 859}, {}, {kFloor}},
      {"a 17-point gap puts it on the visible frame", kScreen, Rect{0, 17, 1440, 858}, {}, {{"bottom", 17, 20, 1420}}},
      {"exactly the headroom above the floor", kScreen, Rect{0, 0, 1440, 108}, {}, {kFloor}},
      {"less headroom: no floor", kScreen, Rect{0, 0, 1440, 107.5}, {}, {}},
      {"the floor's headroom is measured on the visible frame", Rect{0, 0, 1440, 100}, Rect{0, 0, 1440, 200}, {},
       {kFloor}},
      {"the floor spans only the visible part", kScreen, Rect{100, 0, 1000, 875}, {}, {{"bottom", 8, 120, 1080}}},
      {"a negative half width insets nothing", kScreen, kVisible, {}, {{"bottom", 8, 0, 1440}}, pet(100, -5)},
      {"a screen too narrow for the insets", Rect{0, 0, 40, 900}, Rect{0, 0, 40, 875}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole vector is compared, so the order of the lines counts as well as their ids and
    // ends.
    EXPECT_EQ(surfaces(c.screen, c.visible, c.windows, c.metrics), c.expected);
  }
}

// The top at 575 + 200 = 775 leaves exactly 100 points below the visible top of 875 and is kept. A
// window is cut to the screen before the inset: one from -200 to 200 becomes 0 to 200 and then 20
// to 180. A width of 40 leaves no length after the insets, 41 leaves one point.
TEST(RoamSurfaces, WindowTops) {
  const SurfaceCase cases[] = {
      {"a top edge, after the floor", kScreen, kVisible, {{7, Rect{100, 300, 400, 200}}},
       {kFloor, {"window:7", 500, 120, 480}}},
      {"headroom: a top at 775 fits, one at 776 does not", kScreen, kVisible,
       {{1, Rect{100, 575, 400, 200}}, {2, Rect{600, 576, 400, 200}}},
       {kFloor, {"window:1", 775, 120, 480}}},
      {"a top at the visible bottom counts, one below does not", kScreen, Rect{0, 100, 1440, 775},
       {{1, Rect{100, -100, 400, 200}}, {2, Rect{600, -100, 400, 199}}},
       {{"bottom", 100, 20, 1420}, {"window:1", 100, 120, 480}}},
      {"narrow: 40 wide leaves nothing, 41 a point", kScreen, kVisible,
       {{1, Rect{100, 300, 40, 200}}, {2, Rect{600, 300, 41, 200}}},
       {kFloor, {"window:2", 500, 620, 621}}},
      {"off screen, and cut to the screen", kScreen, kVisible,
       {{1, Rect{1500, 300, 400, 200}}, {2, Rect{-200, 300, 400, 200}}},
       {kFloor, {"window:2", 500, 20, 180}}},
      {"zero width yields nothing", kScreen, kVisible, {{1, Rect{100, 300, 0, 200}}}, {kFloor}},
      {"ids in decimal, also negative ones", kScreen, kVisible, {{-3, Rect{100, 300, 400, 200}}},
       {kFloor, {"window:-3", 500, 120, 480}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(surfaces(c.screen, c.visible, c.windows, c.metrics), c.expected);
  }
}

// A front window cuts a line when the line's height lies between its bottom and top edges, both
// included, unless its height is zero. Cutting comes before the inset: 100 to 900 without 400 to
// 500 leaves 100 to 400 and 500 to 900, which become 120 to 380 and 520 to 880. Pieces get ":0"
// and ":1" only when more than one is left. A window whose own top is unusable still cuts the ones
// behind it.
TEST(RoamSurfaces, WindowsInFrontCutTopEdges) {
  const RoamWindow back{9, Rect{100, 300, 800, 200}};  // line at 500 from 120 to 880
  const SurfaceCase cases[] = {
      {"a front window in the middle splits the line", kScreen, kVisible, {{4, Rect{400, 450, 100, 200}}, back},
       {kFloor, {"window:4", 650, 420, 480}, {"window:9:0", 500, 120, 380}, {"window:9:1", 500, 520, 880}}},
      {"a front bottom edge on the line occludes", kScreen, kVisible, {{4, Rect{400, 500, 100, 100}}, back},
       {kFloor, {"window:4", 600, 420, 480}, {"window:9:0", 500, 120, 380}, {"window:9:1", 500, 520, 880}}},
      {"a front window starting just above does not", kScreen, kVisible, {{4, Rect{400, 500.5, 100, 100}}, back},
       {kFloor, {"window:4", 600.5, 420, 480}, {"window:9", 500, 120, 880}}},
      {"a front top edge on the line occludes", kScreen, kVisible, {{4, Rect{400, 300, 100, 200}}, back},
       {kFloor, {"window:4", 500, 420, 480}, {"window:9:0", 500, 120, 380}, {"window:9:1", 500, 520, 880}}},
      {"a line covered whole yields nothing", kScreen, kVisible, {{4, Rect{0, 400, 1440, 300}}, back},
       {kFloor, {"window:4", 700, 20, 1420}}},
      {"two front windows cover it together; the first cuts the second", kScreen, kVisible,
       {{1, Rect{0, 450, 500, 100}}, {2, Rect{480, 450, 500, 100}}, back},
       {kFloor, {"window:1", 550, 20, 480}, {"window:2", 550, 520, 960}}},
      {"a window behind never cuts one in front", kScreen, kVisible, {back, {5, Rect{0, 0, 1440, 600}}},
       {kFloor, {"window:9", 500, 120, 880}, {"window:5", 600, 20, 1420}}},
      {"a front window without height cuts nothing", kScreen, kVisible, {{4, Rect{400, 500, 100, 0}}, back},
       {kFloor, {"window:4", 500, 420, 480}, {"window:9", 500, 120, 880}}},
      {"a front window too tall to stand on still cuts", kScreen, kVisible, {{4, Rect{-300, 450, 600, 1000}}, back},
       {kFloor, {"window:9", 500, 320, 880}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(surfaces(c.screen, c.visible, c.windows, c.metrics), c.expected);
  }
}

TEST(RoamSurfaces, DegenerateScreensGiveNone) {
  // This window gives a line on the ordinary screen, as the tests above show, so an empty result
  // here comes from the degenerate rectangle.
  const std::vector<RoamWindow> windows{{1, Rect{100, 300, 400, 200}}};
  const struct {
    const char* name;
    Rect screen, visible;
  } cases[] = {
      {"zero screen width", Rect{0, 0, 0, 900}, kVisible},
      {"zero screen height", Rect{0, 0, 1440, 0}, kVisible},
      {"zero visible width", kScreen, Rect{0, 0, 0, 875}},
      {"visible frame apart from the screen", kScreen, Rect{2000, 0, 1440, 875}},
      {"undefined screen", Rect{kNaN, 0, 1440, 900}, kVisible},
      {"undefined visible frame", kScreen, Rect{0, 0, 1440, kNaN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(surfaces(c.screen, c.visible, windows, pet()).empty());
  }
}

// The input measures y downwards from the primary screen's top, the result upwards from its
// bottom: 900 - (20 + 200) = 680.
TEST(RoamGeometry, WindowRectsFlipAtThePrimaryTop) {
  EXPECT_EQ(RoamGeometry::windowRectFromCG(Rect{10, 20, 300, 200}, 900), (Rect{10, 680, 300, 200}));
  // A rectangle with a negative size is folded first.
  EXPECT_EQ(RoamGeometry::windowRectFromCG(Rect{310, 220, -300, -200}, 900), (Rect{10, 680, 300, 200}));
}

TEST(RoamSnap, NearestWithinTheDistanceAndTheLaterOnATie) {
  const RoamSurface floor{"bottom", 8, 20, 1420};
  const RoamSurface window{"window:1", 48, 100, 400};
  const RoamSurface high{"window:2", 500, 100, 400};
  // The order matters, since a tie goes to the later entry.
  const std::vector<RoamSurface> all{floor, window, high};
  // Distance is measured to the nearest point of a line and the limit is inclusive. At y 28 the
  // paw is 20 from both 8 and 48, so the later line wins; at 27 it is 19 against 21 and the floor
  // wins. From {1423, 12} the floor's end at {1420, 8} is 3 across and 4 up, exactly 5 away. A
  // negative or undefined distance, or an undefined paw, matches nothing.
  const struct {
    const char* name;
    Point paw;
    double maxDistance;
    std::optional<RoamSurface> expected;
  } cases[] = {
      {"on the floor", {700, 8}, 40, floor},
      {"distance 0 on the line", {200, 48}, 0, window},
      {"distance 0 a hair off", {200, 48.001}, 0, std::nullopt},
      {"halfway between: the later wins", {200, 28}, 40, window},
      {"nearer the floor", {200, 27}, 40, floor},
      {"beyond an end: measured to the end", {1423, 12}, 5, floor},
      {"just beyond the distance", {1423, 12.01}, 5, std::nullopt},
      {"nothing near", {700, 300}, 40, std::nullopt},
      {"negative distance", {700, 8}, -1, std::nullopt},
      {"undefined distance", {700, 8}, kNaN, std::nullopt},
      {"undefined paw", {kNaN, 8}, 40, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snap(c.paw, all, c.maxDistance), c.expected);
  }
  // An empty list gives no surface rather than an error.
  EXPECT_EQ(snap({700, 8}, {}, 40), std::nullopt);
}

TEST(RoamClampVisible, KeepsTheVisiblePartOnScreen) {
  RoamPetMetrics m;
  // The limits apply to this part and not to the panel around it. The origin's x may run from 0 -
  // 50 = -50 to 1440 - 250 = 1190, and its y from -10 to 875 - 310 = 565.
  m.visibleInPanel = Rect{50, 10, 200, 300};  // inside a larger panel
  const Rect screen{0, 0, 1440, 875};
  const struct {
    const char* name;
    Point origin, expected;
  } cases[] = {
      {"inside stays", {400, 200}, {400, 200}},
      {"beyond the left and bottom edges", {-100, -50}, {-50, -10}},
      {"beyond the right and top edges", {1400, 900}, {1190, 565}},
      {"undefined goes to the low ends", {kNaN, kNaN}, {-50, -10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clampVisible(c.origin, screen, m), c.expected);
  }
  // Larger than the screen: centred on that axis whatever the origin.
  m.visibleInPanel = Rect{50, 10, 200, 1000};
  // Now the part is 1000 tall on a screen of 875, so the low limit -10 lies above the high limit
  // 875 - 1010 = -135. Their middle, -72.5, is used for both origins, while x still follows the
  // normal rule.
  for (Point origin : {Point{400, -500}, Point{400, 2000}}) {
    EXPECT_EQ(clampVisible(origin, screen, m), (Point{400, (-10 + 875 - 1010) / 2.0}));
  }
}

}  // namespace
}  // namespace vobbin
