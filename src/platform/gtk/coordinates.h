// Conversions between core screen geometry (origin at the bottom left of the
// primary monitor, y up) and X11/GDK root geometry (origin top left, y down).
// Both sides use the same unit (GDK logical pixels).
#pragma once

#include "common/geometry.h"

namespace vobbin::platform::gtk {

// `primary` is the primary monitor's rectangle in X11 root coordinates.
Rect coreRectFromX11(const Rect& x11, const Rect& primary);
Rect x11RectFromCore(const Rect& core, const Rect& primary);
Point corePointFromX11(Point x11, const Rect& primary);
Point x11PointFromCore(Point core, const Rect& primary);

// Window bounds from raw X11 data: the client rectangle in device pixels,
// grown by the WM frame extents and shrunk by client-side shadow margins,
// then divided by the GDK window scale. Extents are left, right, top, bottom.
struct Extents {
  double left = 0, right = 0, top = 0, bottom = 0;
};
Rect visibleWindowRect(const Rect& client, const Extents& frame, const Extents& shadow, int scale);

}  // namespace vobbin::platform::gtk
