#include "platform/gtk/coordinates.h"

#include <gtest/gtest.h>

namespace vobbin::platform::gtk {
namespace {

struct RectCase {
  const char* name;
  Rect primary;  // X11 root coordinates
  Rect x11;
  Rect core;
};

TEST(Coordinates, RectsConvertBothWays) {
  const RectCase cases[] = {
      {"panel at the top left", Rect{0, 0, 1280, 800}, Rect{0, 0, 340, 365}, Rect{0, 435, 340, 365}},
      {"panel at the bottom", Rect{0, 0, 1280, 800}, Rect{100, 435, 340, 365}, Rect{100, 0, 340, 365}},
      {"fractional core origin", Rect{0, 0, 1280, 800}, Rect{10.5, 200.25, 20, 30}, Rect{10.5, 569.75, 20, 30}},
      // The primary monitor need not sit at the root origin.
      {"primary offset right", Rect{1920, 0, 1280, 1024}, Rect{1920, 1024 - 100, 50, 100}, Rect{0, 0, 50, 100}},
      {"secondary above the primary", Rect{0, 1080, 1920, 1080}, Rect{0, 0, 1920, 1080}, Rect{0, 1080, 1920, 1080}},
      {"secondary left of the primary", Rect{1920, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}, Rect{-1920, 0, 1920, 1080}},
      // A taller secondary at the root's origin, the primary beside it and lower.
      {"taller secondary at the root origin", Rect{1920, 120, 1280, 1024}, Rect{0, 0, 1920, 1200},
       Rect{-1920, -56, 1920, 1200}},
      {"a panel near its bottom", Rect{1920, 120, 1280, 1024}, Rect{100, 1000, 340, 365}, Rect{-1820, -221, 340, 365}},
      {"the primary itself", Rect{1920, 120, 1280, 1024}, Rect{1920, 120, 1280, 1024}, Rect{0, 0, 1280, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coreRectFromX11(c.x11, c.primary), c.core);
    EXPECT_EQ(x11RectFromCore(c.core, c.primary), c.x11);
  }
}

TEST(Coordinates, PointsUseTheBottomOfThePrimaryMonitor) {
  Rect primary{100, 50, 800, 600};
  EXPECT_EQ(corePointFromX11({100, 650}, primary), (Point{0, 0}));
  EXPECT_EQ(corePointFromX11({150, 50}, primary), (Point{50, 600}));
  EXPECT_EQ(x11PointFromCore({50, 600}, primary), (Point{150, 50}));
  EXPECT_EQ(x11PointFromCore(corePointFromX11({333.5, 77.25}, primary), primary), (Point{333.5, 77.25}));
}

TEST(Coordinates, VisibleWindowRectAddsFrameAndRemovesShadowThenScales) {
  // A decorated window: a 30-pixel title bar and 1-pixel borders.
  EXPECT_EQ(visibleWindowRect(Rect{101, 130, 400, 300}, Extents{1, 1, 30, 1}, Extents{}, 1),
            (Rect{100, 100, 402, 331}));
  // A client-side decorated window with 20-pixel shadows and no WM frame.
  EXPECT_EQ(visibleWindowRect(Rect{80, 80, 440, 340}, Extents{}, Extents{20, 20, 20, 20}, 1),
            (Rect{100, 100, 400, 300}));
  // Device pixels at window scale 2.
  EXPECT_EQ(visibleWindowRect(Rect{200, 100, 800, 600}, Extents{}, Extents{}, 2), (Rect{100, 50, 400, 300}));
}

}  // namespace
}  // namespace vobbin::platform::gtk
