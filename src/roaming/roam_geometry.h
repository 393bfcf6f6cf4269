// Walkable surfaces and the pet's geometry inside its panel.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace vobbin
