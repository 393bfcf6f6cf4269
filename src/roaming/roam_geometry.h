// Walkable surfaces and the pet's geometry inside its panel. Pure functions of
// their arguments: no state, no platform objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/geometry.h"

namespace vobbin {

// One on-screen window of another application, in screen coordinates.
struct RoamWindow {
  int64_t id = 0;
  Rect rect;
};

// A horizontal segment the pet can stand and walk on.
struct RoamSurface {
  std::string id;  // "bottom", "window:<n>" or "window:<n>:<k>"
  double y = 0;
  double minX = 0;
  double maxX = 0;
  // NaN compares unequal, as numbers do.
  bool operator==(const RoamSurface& o) const { return id == o.id && y == o.y && minX == o.minX && maxX == o.maxX; }
};

struct RoamPetMetrics {
  Point pawInPanel;
  Rect visibleInPanel;
  double topReach = 0;
  double runHalfWidth = 0;
};

namespace RoamGeometry {

// Flips a window-list rectangle (top-left origin, y down, measured from the
// primary screen's top) into screen coordinates; `primaryScreenTop` is the
// top of the first screen's frame.
Rect windowRectFromCG(const Rect& bounds, double primaryScreenTop);

// The floor of `screen` and the unoccluded top edges of `windows` (front to
// back) that leave the pet its headroom below the top of `visible`.
std::vector<RoamSurface> surfaces(const Rect& screen, const Rect& visible, const std::vector<RoamWindow>& windows,
                                  const RoamPetMetrics& metrics);

Point originForPaw(Point paw, const RoamPetMetrics& metrics);

// The nearest surface within `maxDistance` of `paw`; on a tie the later one.
std::optional<RoamSurface> snap(Point paw, const std::vector<RoamSurface>& surfaces, double maxDistance);

// Moves a panel origin so that the pet's visible part lies inside `screen`,
// centring it on an axis where it is larger than the screen.
Point clampVisible(Point origin, const Rect& screen, const RoamPetMetrics& metrics);

}  // namespace RoamGeometry

}  // namespace vobbin
