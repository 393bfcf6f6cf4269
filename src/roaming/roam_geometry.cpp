/*
 * Turns screen rectangles and a front-to-back window list into horizontal segments where a paw can
 * stand, and paw points into panel origins. surfaces() puts the floor first, then the parts of
 * window tops that nearer windows leave free, with ends pulled in by runHalfWidth. snap() picks
 * one segment from such a list, while originForPaw() and clampVisible() place the panel. Stacking
 * is read purely from list order, so a reordered list gives wrong occlusion.
 */
#include "roaming/roam_geometry.h"

#include <algorithm>
#include <cmath>

namespace vobbin::RoamGeometry {

namespace {

// A Dock or panel strip taller than this along the bottom raises the floor to
// the visible frame; below it the floor sits a little above the screen edge.
constexpr double kFloorGap = 16;
constexpr double kFloorLift = 8;

bool finite(const Rect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height);
}

// Rectangles that only touch still meet (in a line or a point); apart, none.
std::optional<Rect> meet(const Rect& a, const Rect& b) {
  double x0 = std::max(a.minX(), b.minX()), x1 = std::min(a.maxX(), b.maxX());
  double y0 = std::max(a.minY(), b.minY()), y1 = std::min(a.maxY(), b.maxY());
  if (x1 < x0 || y1 < y0) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

struct Piece {
  double start, end;
};

// What the windows in front of window `index` leave of its top line.
std::vector<Piece> unoccluded(const std::vector<RoamWindow>& windows, size_t index, Piece line, double half) {
  std::vector<Piece> pieces{line}, cut;
  const double top = windows[index].rect.maxY();
  for (size_t j = 0; j < index && !pieces.empty(); ++j) {
    const Rect& front = windows[j].rect;
    if (!(front.width() > 0 && front.height() > 0 && front.minY() <= top && top <= front.maxY())) continue;
    const double left = front.minX() - half, right = front.maxX() + half;
    cut.clear();
    for (const Piece& p : pieces) {
      // Pieces always run forwards, so both remainders do too.
      if (p.start < left) cut.push_back({p.start, std::min(p.end, left)});
      if (p.end > right) cut.push_back({std::max(p.start, right), p.end});
    }
    pieces.swap(cut);
  }
  return pieces;
}

// An inverted range means the visible part is larger than the screen: lo 0 and hi -200 give -100,
// which spills 100 over both sides.
double clampAxis(double value, double lo, double hi) {
  if (hi < lo) return (lo + hi) / 2;
  // fmax/fmin: an undefined origin lands on the low end rather than staying undefined.
  return std::fmin(std::fmax(value, lo), hi);
}

}  // namespace

// With y down, maxY() is the bottom edge, which becomes the new origin: for a primary top of 900,
// y 100 and height 300 give origin y 500.
Rect windowRectFromCG(const Rect& bounds, double primaryScreenTop) {
  return Rect{bounds.minX(), primaryScreenTop - bounds.maxY(), bounds.width(), bounds.height()};
}

std::vector<RoamSurface> surfaces(const Rect& screen, const Rect& visible, const std::vector<RoamWindow>& windows,
                                  const RoamPetMetrics& metrics) {
  std::vector<RoamSurface> out;
  // NaN would slip through the size checks below, since comparisons with it are false.
  if (!finite(screen) || !finite(visible)) return out;
  if (screen.width() <= 0 || screen.height() <= 0 || visible.width() <= 0) return out;
  const auto inter = meet(screen, visible);
  if (!inter) return out;
  const double half = metrics.runHalfWidth >= 0 ? metrics.runHalfWidth : 0;
  const double reach = metrics.topReach;

  // With the screen bottom at 0, a visible bottom of 60 puts the floor at 60, while one of 10 puts
  // it at 8.
  const double floorY = visible.minY() - screen.minY() > kFloorGap ? visible.minY() : screen.minY() + kFloorLift;
  const double floorMin = inter->minX() + half, floorMax = inter->maxX() - half;
  if (floorMax > floorMin && visible.maxY() >= floorY + reach) out.push_back({"bottom", floorY, floorMin, floorMax});

  for (size_t i = 0; i < windows.size(); ++i) {
    // A window skipped in this loop still hides others, because unoccluded() walks the full list.
    const Rect& rect = windows[i].rect;
    const double top = rect.maxY();
    if (rect.width() <= 0 || top < inter->minY() || inter->maxY() < top + reach) continue;
    const double start = std::max(rect.minX(), inter->minX()) + half;
    const double end = std::min(rect.maxX(), inter->maxX()) - half;
    if (!(end > start)) continue;
    const auto pieces = unoccluded(windows, i, {start, end}, half);
    const std::string id = "window:" + std::to_string(windows[i].id);
    for (size_t k = 0; k < pieces.size(); ++k) {
      // A top line that becomes split changes its id from "window:7" to "window:7:0" and so on, so
      // it no longer equals the earlier surface.
      out.push_back({pieces.size() == 1 ? id : id + ":" + std::to_string(k), top, pieces[k].start, pieces[k].end});
    }
  }
  return out;
}

Point originForPaw(Point paw, const RoamPetMetrics& metrics) {
  return Point{paw.x - metrics.pawInPanel.x, paw.y - metrics.pawInPanel.y};
}

std::optional<RoamSurface> snap(Point paw, const std::vector<RoamSurface>& surfaces, double maxDistance) {
  if (!(maxDistance >= 0)) return std::nullopt;
  const RoamSurface* answer = nullptr;
  // Seeding with the limit makes it inclusive. For a segment 100..300 at y 50 and a paw at (340,
  // 80), the nearest point is (300, 50) at distance 50, which a limit of 50 accepts.
  double best = maxDistance;
  for (const RoamSurface& s : surfaces) {
    const double cx = std::min(std::max(paw.x, s.minX), s.maxX);
    const double d = std::hypot(paw.x - cx, paw.y - s.y);
    if (d <= best) {
      answer = &s;
      best = d;
    }
  }
  if (!answer) return std::nullopt;
  return *answer;
}

Point clampVisible(Point origin, const Rect& screen, const RoamPetMetrics& metrics) {
  const Rect& v = metrics.visibleInPanel;
  return Point{clampAxis(origin.x, screen.minX() - v.minX(), screen.maxX() - v.maxX()),
               clampAxis(origin.y, screen.minY() - v.minY(), screen.maxY() - v.maxY())};
}

}  // namespace vobbin::RoamGeometry
