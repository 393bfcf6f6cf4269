/*
 * Reads the monitors, the pointer and the user's idle time from GDK and X11 and hands them on in
 * core coordinates. GtkScreens keeps its last reading until a GDK signal or a root window property
 * change calls forget(), or until it grows too old. GtkPointer answers either with a blocking
 * query, reused while the watched pointer stays still, or through stepState(), which picks up the
 * answer requested by the step before and at once asks for the next. Without an X11 display the
 * pointer queries return empty states and zero idle time.
 */
#include "platform/gtk/desktop.h"

#include <algorithm>
#include <iterator>

#include "platform/gtk/backend.h"
#include "platform/gtk/coordinates.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/xcb_replies.h"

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
  // When the property has another type than asked for, Xlib still reports Success but with a count
  // of zero, so the result stays empty.
  if (XGetWindowProperty(dpy, window, property, 0, max, False, type, &actualType, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    // Xlib hands format-32 items out as longs, sign-extended on 64-bit hosts.
    auto* values = reinterpret_cast<unsigned long*>(data);
    // The mask undoes the sign extension: 0xFFFFFFFF arrives as a long of -1 and would otherwise
    // be stored with its upper 32 bits set.
    for (unsigned long i = 0; i < count; ++i) out.push_back(values[i] & 0xFFFFFFFFul);
  }
  // Freed outside the branch, because data of another format is allocated as well.
  if (data) XFree(data);
  return out;
}

namespace {

// Past this age the screens are read again even without a notice (a window
// manager that quits leaves its work area behind on the root).
constexpr double kScreensMaxAge = 5;

// Continuing lets GDK and other filters still handle the event; this filter only listens.
GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* e = static_cast<const XEvent*>(xevent);
  const auto* screens = static_cast<const GtkScreens*>(data);
  if (e->type == PropertyNotify && screens->watches(e->xproperty.atom)) screens->forget();
  return GDK_FILTER_CONTINUE;
}

void onMonitorsChanged(GdkScreen*, gpointer data) { static_cast<const GtkScreens*>(data)->forget(); }

}  // namespace

// The signal handlers and the root filter hold a bare pointer to this object, so they have to go
// before it does.
GtkScreens::~GtkScreens() {
  if (!watching_) return;
  if (GdkScreen* screen = gdk_screen_get_default()) {
    for (unsigned long id : gdkHandlers_) g_signal_handler_disconnect(screen, id);
  }
  if (GdkWindow* root = gdk_get_default_root_window()) gdk_window_remove_filter(root, onRootEvent, this);
}

bool GtkScreens::watches(unsigned long atom) const {
  return std::find(std::begin(watchedAtoms_), std::end(watchedAtoms_), atom) != std::end(watchedAtoms_);
}

// Const because all() calls it; it touches mutable members only. If the display or root is not
// there yet, watching_ stays false and the next read tries again.
void GtkScreens::watch() const {
  if (watching_) return;  // asked at every read of the screens
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* root = gdk_get_default_root_window();
  if (!display || !GDK_IS_X11_DISPLAY(display) || !root) return;
  watching_ = true;
  gpointer self = const_cast<GtkScreens*>(this);
  if (GdkScreen* screen = gdk_screen_get_default()) {
    for (const char* signal : {"monitors-changed", "size-changed"}) {
      gdkHandlers_.push_back(g_signal_connect(screen, signal, G_CALLBACK(onMonitorsChanged), self));
    }
  }
  const char* names[] = {"_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "_NET_SUPPORTING_WM_CHECK"};
  for (int i = 0; i < 3; ++i) watchedAtoms_[i] = gdk_x11_get_xatom_by_name_for_display(display, names[i]);
  // The new bit is added to the current mask, since setting it alone would drop the root events
  // GDK already selects.
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, onRootEvent, self);
}

// Gives the primary monitor first, then the others in GDK's order; empty without a display.
std::vector<Screen> GtkScreens::all() const {
  watch();
  const double now = g_get_monotonic_time() / 1e6;
  // A reading taken at 10.0 s serves calls until just before 15.0 s, unless forget() clears it
  // sooner.
  if (cache_ && now - cachedAt_ < kScreensMaxAge) return *cache_;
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
  // main() returns the front element, so the primary has to be added before the loop, which then
  // skips it.
  if (primaryMonitor) add(primaryMonitor);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor && monitor != primaryMonitor) add(monitor);
  }
  // Without the watch nothing would call forget() on a change, so each call then reads afresh.
  if (watching_) {
    cache_ = screens;
    cachedAt_ = now;
  }
  return screens;
}

std::optional<Screen> GtkScreens::main() const {
  auto screens = all();
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

// The cached answer is tagged with the motion counter and is good only while that counter stands
// still and motion is being watched; otherwise every call makes a round trip.
PointerState GtkPointer::state() const {
  if (motion_->watching() && state_ && state_->first == motion_->changes()) return state_->second;
  PointerState value = queryState();
  state_.emplace(motion_->changes(), value);
  return value;
}

Point GtkPointer::location() const { return state().location; }

unsigned GtkPointer::pressedButtons() const { return state().buttons; }

namespace {
// X numbers the middle button 2 and the right one 3, while here the right button is bit 1 and the
// middle bit 2. Left and right held together give 1 + 2 = 3.
unsigned buttonBits(unsigned int mask) {
  unsigned buttons = 0;
  if (mask & Button1Mask) buttons |= 1u << 0;
  if (mask & Button3Mask) buttons |= 1u << 1;
  if (mask & Button2Mask) buttons |= 1u << 2;
  return buttons;
}
}  // namespace

PointerState GtkPointer::queryState() const {
  Display* dpy = xDisplay();
  if (!dpy) return {};
  ::Window rootReturn = None, childReturn = None;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask)) {
    return {};  // the pointer is on another screen of the display
  }
  return fromRoot(rootX, rootY, mask);
}

// With scale 2 and a 1920x1080 logical primary at 0,0, the root point 400,300 becomes 200,150 and
// then 200,930 in core coordinates.
PointerState GtkPointer::fromRoot(int rootX, int rootY, unsigned int mask) const {
  // The root reports device pixels; the core works in GDK's logical ones.
  double scale = backend_.windowScale();
  return PointerState{corePointFromX11({rootX / scale, rootY / scale}, backend_.primaryMonitor()), buttonBits(mask)};
}

// The question asked ahead: one query in flight at most, on a private
// connection opened at the first step.
struct GtkPointer::Ahead {
  // Two steps of the 1/60 s timer; an older answer is not taken.
  static constexpr double kMaxAge = 2.0 / 60;

  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::optional<xcb_query_pointer_cookie_t> pending;
  double askedAt = 0;

  ~Ahead() {
    drop();
    if (connection) xcb_disconnect(connection);
  }
  // Discarding tells xcb to throw the reply away when it comes; merely forgetting the cookie would
  // leave it stored on the connection.
  void drop() {
    if (pending && connection) xcb_discard_reply(connection, pending->sequence);
    pending.reset();
  }
  void ask(double now) {
    pending = xcb_query_pointer(connection, root);
    askedAt = now;
    // xcb buffers requests, so without the flush the question might not leave before the next step
    // looks for its answer.
    xcb_flush(connection);
  }
};

// Each call uses the reply to the previous call's question if it is recent enough, else falls back
// to a blocking query, and then asks again. The first call has nothing pending and so always
// blocks.
PointerState GtkPointer::stepState() const {
  Display* dpy = xDisplay();
  if (!dpy) return {};
  if (!ahead_) {
    ahead_ = std::make_unique<Ahead>();
    ahead_->connection = xcb_connect(DisplayString(dpy), nullptr);
    ahead_->root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
  }
  Ahead& a = *ahead_;
  // xcb_connect returns a connection object even on failure, so the error state is what to test. A
  // broken connection stays broken, and from then on every step uses the blocking query.
  if (xcb_connection_has_error(a.connection)) {
    a.pending.reset();
    return queryState();
  }
  const double now = backend_.mainQueue().uptime();
  std::optional<PointerState> value;
  // The limit is about 33 ms: a question asked at 1.000 s is used at 1.017 s but discarded at
  // 1.050 s, when the position would be stale.
  if (a.pending && now - a.askedAt <= Ahead::kMaxAge) {
    // An error comes back here rather than piling up unread on the connection.
    auto reply = Replies(a.connection).take(xcb_query_pointer_reply, *a.pending);
    a.pending.reset();
    // Not on this screen: as XQueryPointer's false.
    if (reply) value = reply->same_screen ? fromRoot(reply->root_x, reply->root_y, reply->mask) : PointerState{};
  }
  // Gets rid of a question that was too old; after a reply was taken nothing is pending and this
  // does nothing.
  a.drop();
  if (!value) value = queryState();
  a.ask(now);
  return *value;
}

GtkPointer::GtkPointer(Backend& backend) : backend_(backend) {}
// Defined here because the unique_ptr needs the complete Ahead type to delete it.
GtkPointer::~GtkPointer() = default;

// Zero also stands for a failed or unsupported query, so callers see a user who is active just
// now.
double GtkPointer::idleSeconds() const {
  Display* dpy = xDisplay();
  if (!dpy) return 0;
  // The extension is looked up once and the result kept, sparing later calls the question.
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
