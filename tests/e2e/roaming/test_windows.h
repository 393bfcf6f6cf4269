// Another program's windows on the test's X server, and what the server
// says of them: the display, their geometry and state, and the X test client
// that makes them (VOBBIN_ROAM_X_CLIENT names it).
#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "integration/roaming/x_session.h"

namespace vobbin::e2e {

using Display = xtest::Server;

inline std::vector<uint32_t> cardinals(xcb_window_t w, const char* property, xcb_atom_t type) {
  Display& d = Display::get();
  return xtest::values(d.c, w, xtest::internAtom(d.c, property), type, 64);
}

// A window's top-left corner on the root, none when it is gone.
inline std::optional<Point> rootPosition(xcb_window_t w) {
  Display& d = Display::get();
  auto* r = xcb_translate_coordinates_reply(d.c, xcb_translate_coordinates(d.c, w, d.root, 0, 0), nullptr);
  if (!r) return std::nullopt;
  Point p{double(r->dst_x), double(r->dst_y)};
  std::free(r);
  return p;
}

inline bool viewable(xcb_window_t w) {
  Display& d = Display::get();
  auto* a = xcb_get_window_attributes_reply(d.c, xcb_get_window_attributes(d.c, w), nullptr);
  bool out = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(a);
  return out;
}

// The decorated frame of a managed client in root coordinates: the client
// plus the frame extents the manager reports.
inline Rect decoratedFrame(xcb_window_t w) {
  Display& d = Display::get();
  auto at = rootPosition(w);
  auto* g = xcb_get_geometry_reply(d.c, xcb_get_geometry(d.c, w), nullptr);
  if (!at || !g) {
    std::free(g);
    return {};
  }
  Rect client{at->x, at->y, double(g->width), double(g->height)};
  std::free(g);
  auto e = cardinals(w, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
  if (e.size() != 4) return client;
  return Rect{client.origin.x - e[0], client.origin.y - e[2], client.size.width + e[0] + e[1],
              client.size.height + e[2] + e[3]};
}

// Our X test client, which makes windows of given geometry, type and state.
class TestWindows {
 public:
  TestWindows() : child_({VOBBIN_ROAM_X_CLIENT}, true) { ready_ = child_.readLine(5) == "ready"; }
  bool ready() const { return ready_; }
  // "X Y W H [OPTION...]" as the client takes it; 0 on failure.
  xcb_window_t make(const std::string& request) {
    auto answer = child_.ask("window " + request);
    if (!answer || answer->rfind("window ", 0) != 0) return 0;
    xcb_window_t w = static_cast<xcb_window_t>(std::stoul(answer->substr(7)));
    // Managed, framed and listed before the application looks.
    xtest::waitUntil([&] {
      auto list = xtest::managedWindows(Display::get().c, Display::get().root);
      return std::find(list.begin(), list.end(), w) != list.end() &&
             cardinals(w, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL).size() == 4;
    }, 5);
    return w;
  }
  bool destroy(xcb_window_t w) { return child_.ask("destroy " + std::to_string(w)) == "ok"; }
  // Openbox may stack a new window under the focused one; this puts `w`
  // above `below` as a pager asks, and waits until it is.
  bool raiseAbove(xcb_window_t w, xcb_window_t below) {
    if (child_.ask("raise " + std::to_string(w)) != "ok") return false;
    return xtest::waitUntil([&] {
      auto list = xtest::managedWindows(Display::get().c, Display::get().root);  // bottom to top
      auto at = [&](xcb_window_t x) { return std::find(list.begin(), list.end(), x); };
      return at(w) != list.end() && at(below) != list.end() && at(below) < at(w);
    }, 5);
  }

 private:
  xtest::Child child_;
  bool ready_ = false;
};

// Moves a managed window's frame by (dx, dy), as a program would ask the manager.
inline void moveBy(xcb_window_t w, int dx, int dy) {
  Display& d = Display::get();
  Rect frame = decoratedFrame(w);
  int32_t values[] = {static_cast<int32_t>(frame.origin.x) + dx, static_cast<int32_t>(frame.origin.y) + dy};
  xcb_configure_window(d.c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  d.sync();
}

}  // namespace vobbin::e2e
