#include "platform/gtk/desktop.h"

#include <algorithm>
#include <fstream>

#include "platform/gtk/backend.h"
#include "platform/gtk/coordinates.h"

// X headers last: they define macros such as Status and None.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace vobbin::platform::gtk {

Display* xDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

std::vector<unsigned long> cardinals(Display* dpy, ::Window window, Atom property, Atom type, long max) {
  std::vector<unsigned long> out;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, property, 0, max, False, type, &actualType, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    // Xlib hands format-32 items out as longs, sign-extended on 64-bit hosts.
    auto* values = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) out.push_back(values[i] & 0xFFFFFFFFul);
  }
  if (data) XFree(data);
  return out;
}

namespace {

bool contains(const std::vector<unsigned long>& list, Atom atom) {
  return std::find(list.begin(), list.end(), atom) != list.end();
}

Extents extents(const std::vector<unsigned long>& v) {
  if (v.size() < 4) return {};
  return Extents{double(v[0]), double(v[1]), double(v[2]), double(v[3])};
}

}  // namespace

std::vector<Screen> GtkScreens::all() const {
  std::vector<Screen> screens;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return screens;
  Rect primary = backend_.primaryMonitor();
  GdkMonitor* primaryMonitor = primaryGdkMonitor();
  int n = gdk_display_get_n_monitors(display);
  auto add = [&](GdkMonitor* monitor) {
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    screens.push_back(
        Screen{coreRectFromX11(rectFromGdk(geometry), primary), coreRectFromX11(rectFromGdk(work), primary)});
  };
  if (primaryMonitor) add(primaryMonitor);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor && monitor != primaryMonitor) add(monitor);
  }
  return screens;
}

std::optional<Screen> GtkScreens::main() const {
  auto screens = all();
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

std::string X11WindowList::ownerName(long pid, unsigned long window) const {
  if (pid > 0) {
    auto it = previousNames_.find(pid);
    if (it != previousNames_.end()) return names_[pid] = it->second;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return names_[pid] = name;
  }
  Display* dpy = xDisplay();
  XClassHint hint{};
  std::string name;
  if (dpy && XGetClassHint(dpy, window, &hint)) {
    if (hint.res_class) name = hint.res_class;
    else if (hint.res_name) name = hint.res_name;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return name;
}

std::vector<WindowInfo> X11WindowList::onScreenWindows() const {
  std::vector<WindowInfo> out;
  Display* dpy = xDisplay();
  if (!dpy) return out;
  GdkDisplay* display = gdk_display_get_default();
  ::Window root = DefaultRootWindow(dpy);
  auto atom = [dpy](const char* name) { return XInternAtom(dpy, name, False); };
  const Atom stacking = atom("_NET_CLIENT_LIST_STACKING");
  const Atom wmState = atom("_NET_WM_STATE");
  const Atom wmType = atom("_NET_WM_WINDOW_TYPE");
  const Atom wmPid = atom("_NET_WM_PID");
  const Atom wmDesktop = atom("_NET_WM_DESKTOP");
  const Atom currentDesktopAtom = atom("_NET_CURRENT_DESKTOP");
  const Atom frameExtents = atom("_NET_FRAME_EXTENTS");
  const Atom gtkFrameExtents = atom("_GTK_FRAME_EXTENTS");
  const Atom hidden = atom("_NET_WM_STATE_HIDDEN");
  const Atom above = atom("_NET_WM_STATE_ABOVE");
  const Atom below = atom("_NET_WM_STATE_BELOW");
  const Atom typeDesktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  const Atom typeDock = atom("_NET_WM_WINDOW_TYPE_DOCK");
  const Atom typeNotification = atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
  const Atom typeSplash = atom("_NET_WM_WINDOW_TYPE_SPLASH");

  const Rect primary = backend_.primaryMonitor();
  const int scale = backend_.windowScale();
  auto current = cardinals(dpy, root, currentDesktopAtom, XA_CARDINAL, 1);

  // Names are kept only for processes that still own a listed window, so a
  // reused process id gets its own name.
  previousNames_.swap(names_);
  names_.clear();
  gdk_x11_display_error_trap_push(display);
  auto clients = cardinals(dpy, root, stacking, XA_WINDOW);
  // The list runs bottom to top; callers want front to back.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    ::Window window = *it;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(dpy, window, &attributes) || attributes.map_state != IsViewable) continue;
    auto types = cardinals(dpy, window, wmType, XA_ATOM, 16);
    if (contains(types, typeDesktop) || contains(types, typeDock)) continue;
    auto states = cardinals(dpy, window, wmState, XA_ATOM, 32);
    if (contains(states, hidden)) continue;
    auto desktop = cardinals(dpy, window, wmDesktop, XA_CARDINAL, 1);
    if (!desktop.empty() && !current.empty() && desktop[0] != 0xFFFFFFFFul && desktop[0] != current[0]) continue;

    int rootX = 0, rootY = 0;
    ::Window child = None;
    if (!XTranslateCoordinates(dpy, window, root, 0, 0, &rootX, &rootY, &child)) continue;
    Rect client{double(rootX), double(rootY), double(attributes.width), double(attributes.height)};
    Rect bounds = visibleWindowRect(client, extents(cardinals(dpy, window, frameExtents, XA_CARDINAL, 4)),
                                    extents(cardinals(dpy, window, gtkFrameExtents, XA_CARDINAL, 4)), scale);

    WindowInfo info;
    info.windowNumber = static_cast<int64_t>(window);
    auto pid = cardinals(dpy, window, wmPid, XA_CARDINAL, 1);
    info.ownerPid = pid.empty() ? 0 : static_cast<int64_t>(pid[0]);
    info.ownerName = ownerName(static_cast<long>(info.ownerPid), window);
    if (contains(types, typeNotification) || contains(types, typeSplash)) {
      info.layer = 101;  // pop-up level
    } else if (contains(states, above)) {
      info.layer = 3;  // floating level
    } else if (contains(states, below)) {
      info.layer = -1;
    }
    info.bounds = coreRectFromX11(bounds, primary);
    out.push_back(std::move(info));
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return out;
}

Point GtkPointer::location() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!device) return {};
  int x = 0, y = 0;
  gdk_device_get_position(device, nullptr, &x, &y);
  return corePointFromX11({double(x), double(y)}, backend_.primaryMonitor());
}

unsigned GtkPointer::pressedButtons() const {
  Display* dpy = xDisplay();
  if (!dpy) return 0;
  ::Window rootReturn = None, childReturn = None;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask)) {
    return 0;
  }
  unsigned buttons = 0;
  if (mask & Button1Mask) buttons |= 1u << 0;
  if (mask & Button3Mask) buttons |= 1u << 1;
  if (mask & Button2Mask) buttons |= 1u << 2;
  return buttons;
}

double GtkPointer::idleSeconds() const {
  Display* dpy = xDisplay();
  if (!dpy) return 0;
  if (screenSaverExtension_ < 0) {
    int event = 0, error = 0;
    screenSaverExtension_ = XScreenSaverQueryExtension(dpy, &event, &error) ? 1 : 0;
  }
  if (screenSaverExtension_ == 0) return 0;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return 0;
  double idle = 0;
  if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) idle = static_cast<double>(info->idle) / 1000.0;
  XFree(info);
  return idle;
}

}  // namespace vobbin::platform::gtk
