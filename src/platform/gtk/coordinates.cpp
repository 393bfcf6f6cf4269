/*
 * Converts rectangles and points between y-up core coordinates and y-down X11 root coordinates.
 * Both directions mirror y about the same line, the primary monitor's bottom edge, so each
 * function of a pair undoes the other; visibleWindowRect stands apart and only trims and scales
 * raw client geometry.
 */
#include "platform/gtk/coordinates.h"

namespace vobbin::platform::gtk {

namespace {
double primaryBottom(const Rect& primary) { return primary.origin.y + primary.size.height; }
}  // namespace

// The far edge in y becomes the new origin: with a 1920x1080 primary at 0,0, an X11 rectangle at y
// 100 and 200 high lands at y 1080 - 300 = 780.
Rect coreRectFromX11(const Rect& x11, const Rect& primary) {
  return Rect{x11.origin.x - primary.origin.x, primaryBottom(primary) - (x11.origin.y + x11.size.height),
              x11.size.width, x11.size.height};
}

Rect x11RectFromCore(const Rect& core, const Rect& primary) {
  return Rect{core.origin.x + primary.origin.x, primaryBottom(primary) - (core.origin.y + core.size.height),
              core.size.width, core.size.height};
}

Point corePointFromX11(Point x11, const Rect& primary) {
  return Point{x11.x - primary.origin.x, primaryBottom(primary) - x11.y};
}

Point x11PointFromCore(Point core, const Rect& primary) {
  return Point{core.x + primary.origin.x, primaryBottom(primary) - core.y};
}

// A scale of zero or less counts as 1, so the division is always defined.
Rect visibleWindowRect(const Rect& client, const Extents& frame, const Extents& shadow, int scale) {
  double s = scale > 0 ? scale : 1;
  double x = client.origin.x - frame.left + shadow.left;
  double y = client.origin.y - frame.top + shadow.top;
  double w = client.size.width + frame.left + frame.right - shadow.left - shadow.right;
  double h = client.size.height + frame.top + frame.bottom - shadow.top - shadow.bottom;
  return Rect{x / s, y / s, w / s, h / s};
}

}  // namespace vobbin::platform::gtk
