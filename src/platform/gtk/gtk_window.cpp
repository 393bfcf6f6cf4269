#include "platform/gtk/gtk_window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "platform/gtk/backend.h"
#include "platform/gtk/coordinates.h"
#include "platform/gtk/gtk_webview.h"
#include "platform/gtk/main_queue.h"

// X headers last: they define macros such as Status and None.
#include <X11/extensions/XInput2.h>

namespace vobbin::platform::gtk {

namespace {

constexpr const char* kWindowKey = "vobbin-window";
// How long a requested geometry outranks what the X server reports.
constexpr double kPendingGeometrySeconds = 0.5;

bool near(double a, double b) { return std::fabs(a - b) < 1.0; }

bool sameGeometry(const Rect& a, const Rect& b) {
  return near(a.origin.x, b.origin.x) && near(a.origin.y, b.origin.y) && near(a.size.width, b.size.width) &&
         near(a.size.height, b.size.height);
}

int pixels(double v) { return static_cast<int>(std::lround(v)); }

guint32 eventTime(GtkWidget* widget, const Backend& backend) {
  guint32 t = gtk_get_current_event_time();
  if (t != GDK_CURRENT_TIME) return t;
  // Our pointer handlers run before GTK makes the event current.
  if (backend.pointerEventTime() != GDK_CURRENT_TIME) return backend.pointerEventTime();
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
  return GDK_CURRENT_TIME;
}

// The time of the pointer event being delivered, for the length of the delivery.
class PointerEventTime {
 public:
  PointerEventTime(Backend& backend, guint32 time) : backend_(backend) { backend_.setPointerEventTime(time); }
  ~PointerEventTime() { backend_.setPointerEventTime(GDK_CURRENT_TIME); }
  PointerEventTime(const PointerEventTime&) = delete;
  PointerEventTime& operator=(const PointerEventTime&) = delete;

 private:
  Backend& backend_;
};

}  // namespace

GtkWindowImpl::GtkWindowImpl(Backend& backend, const WindowOptions& options)
    : WindowBase(options), backend_(backend) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  g_object_set_data(G_OBJECT(window_), kWindowKey, this);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options.title.c_str());
  // Positions name the client area itself, not the WM frame around it.
  gtk_window_set_gravity(w, GDK_GRAVITY_STATIC);

  if (options.style == WindowStyle::Titled) {
    gtk_window_set_resizable(w, options.resizable);
    gtk_window_set_deletable(w, options.closable);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NORMAL);
    if (options.minSize) {
      GdkGeometry hints{};
      hints.min_width = pixels(options.minSize->width);
      hints.min_height = pixels(options.minSize->height);
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
  } else {
    gtk_window_set_decorated(w, FALSE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, rgba);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(onDraw), this);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
  }

  if (options.style == WindowStyle::Panel) {
    // UTILITY rather than DOCK: WMs keep it undecorated (Motif hints) and
    // above normal windows with the keep-above state, honour the client's
    // own moves while it walks, and reserve no screen edge for it.
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    // A position of the user's: mapped again after being ordered out, the
    // panel goes back where it was put, even partly off screen, and is not
    // placed anew.
    GdkGeometry none{};
    gtk_window_set_geometry_hints(w, nullptr, &none, GDK_HINT_USER_POS);
  }
  applyStanding();
  applyTaskbarHint();

  gtk_widget_add_events(window_, GDK_STRUCTURE_MASK);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
  configureHandler_ = g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigureEvent), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  g_signal_connect(window_, "realize", G_CALLBACK(onRealize), this);
  g_signal_connect(window_, "unrealize", G_CALLBACK(onUnrealize), this);
  g_signal_connect(window_, "map", G_CALLBACK(onMap), this);
  if (options.style == WindowStyle::Panel) g_signal_connect(window_, "map-event", G_CALLBACK(onMapEvent), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);

  if (usesMainMenuAccelerators() && backend_.mainAccelGroup()) {
    gtk_window_add_accel_group(w, backend_.mainAccelGroup());
  }
  gtk_window_set_default_size(w, std::max(1, pixels(options.contentRect.size.width)),
                              std::max(1, pixels(options.contentRect.size.height)));
  applyGeometry();
  backend_.addWindow(this);
}

GtkWindowImpl::~GtkWindowImpl() {
  backend_.removeWindow(this);
  if (filtered_) gdk_window_remove_filter(filtered_, filterMoves, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_object_set_data(G_OBJECT(window_), kWindowKey, nullptr);
  // The content view may outlive its window; destroying the window would
  // destroy the web view with it.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_))) gtk_container_remove(GTK_CONTAINER(window_), child);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

GtkWindowImpl* GtkWindowImpl::fromGdkWindow(GdkWindow* window) {
  if (!window) return nullptr;
  GdkWindow* top = gdk_window_get_toplevel(window);
  gpointer user = nullptr;
  gdk_window_get_user_data(top, &user);
  if (!user || !GTK_IS_WINDOW(user)) return nullptr;
  return static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(user), kWindowKey));
}

void GtkWindowImpl::applyTitle() { gtk_window_set_title(gtkWindow(), options().title.c_str()); }

void GtkWindowImpl::applyFrame(const Rect& previous) {
  const Rect& frame = this->frame();
  bool resized = !near(frame.size.width, previous.size.width) || !near(frame.size.height, previous.size.height);
  if (!resized && gtk_widget_get_mapped(window_)) {
    // A walking pet moves by fractions of a pixel: nothing to ask the server
    // while the whole pixels stay the same.
    const Rect& primary = backend_.primaryMonitor();
    Rect before = x11RectFromCore(previous, primary), after = x11RectFromCore(frame, primary);
    if (pixels(before.origin.x) == pixels(after.origin.x) && pixels(before.origin.y) == pixels(after.origin.y)) return;
  }
  pendingGeometry_ = true;
  pendingSince_ = backend_.mainQueue().uptime();
  // A move of the mapped panel: what the toolkit would do for it is this
  // request, after bookkeeping that the reports redo (a walking pet asks 60
  // times a second).
  if (!resized && style() == WindowStyle::Panel && gtk_widget_get_mapped(window_) && tellServerPlace()) return;
  if (resized) gtk_window_resize(gtkWindow(), std::max(1, pixels(frame.size.width)), std::max(1, pixels(frame.size.height)));
  applyGeometry();
}

void GtkWindowImpl::applyGeometry() {
  Rect x11 = x11RectFromCore(frame(), backend_.primaryMonitor());
  int x = pixels(x11.origin.x), y = pixels(x11.origin.y);
  gtk_window_move(gtkWindow(), x, y);
  // GDK drops a move to where it last saw the window, also when a move
  // elsewhere is still on its way (a drag, then the clamp back) or GDK did
  // not hear the moves (filterMoves): the server is asked directly then.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !gtk_widget_get_mapped(window_)) return;
  int seenX = 0, seenY = 0;
  gdk_window_get_position(gdk, &seenX, &seenY);
  if (seenX == x && seenY == y) tellServerPlace();
}

bool GtkWindowImpl::tellServerPlace() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
  Rect x11 = x11RectFromCore(frame(), backend_.primaryMonitor());
  int scale = gdk_window_get_scale_factor(gdk);
  XMoveWindow(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), pixels(x11.origin.x) * scale, pixels(x11.origin.y) * scale);
  return true;
}

namespace {

// The monitor holding a point of the root (logical pixels), -1 for none;
// from GDK's own copy of the monitors' geometry, without asking the server.
int monitorAt(double x, double y) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) return i;
  }
  return -1;
}

}  // namespace

GtkWindowImpl::Heard GtkWindowImpl::heardOf(const Rect& x11) {
  return Heard{pixels(x11.size.width), pixels(x11.size.height),
               monitorAt(x11.origin.x + x11.size.width / 2.0, x11.origin.y + x11.size.height / 2.0)};
}

GdkFilterReturn GtkWindowImpl::filterMoves(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  // A walking pet moves its panel 60 times a second, and the manager answers
  // each move with a report. Turned into an event, each costs GDK and GTK
  // their whole event path, and the web view's listener two round trips to
  // learn the monitor. A move of the size and on the monitor last heard is
  // taken here; everything else goes on to GDK. GDK's own idea of the
  // window's place then stays behind, which applyGeometry() allows for.
  auto* self = static_cast<GtkWindowImpl*>(data);
  const auto* e = static_cast<const XEvent*>(xevent);
  if (e->type != ConfigureNotify || !e->xconfigure.send_event || !self->filtered_ ||
      e->xconfigure.window != GDK_WINDOW_XID(self->filtered_)) {
    return GDK_FILTER_CONTINUE;
  }
  const double scale = gdk_window_get_scale_factor(self->filtered_);
  Rect x11{e->xconfigure.x / scale, e->xconfigure.y / scale, e->xconfigure.width / scale, e->xconfigure.height / scale};
  if (!self->heard_ || !(*self->heard_ == heardOf(x11))) return GDK_FILTER_CONTINUE;
  self->takeReport(x11, true);
  return GDK_FILTER_REMOVE;
}

void GtkWindowImpl::quietOtherListeners(const GdkEventConfigure& event) {
  // Without a manager's reports (filterMoves takes those) a walking pet's
  // 60 moves a second come as events. The web view's own listener asks the
  // server twice per event which monitor the window is on
  // (two round trips); it has nothing to learn from a move of the same size
  // on the same monitor. The listeners quieted for one event hear the next
  // (the toolkit's handler ends the emission of a move, so they cannot be
  // let back in after it).
  for (gulong other : quieted_) g_signal_handler_unblock(window_, other);
  quieted_.clear();
  Heard now = heardOf(Rect{double(event.x), double(event.y), double(event.width), double(event.height)});
  if (!heard_ || !(*heard_ == now)) {
    heard_ = now;
    return;
  }
  guint signal = g_signal_lookup("configure-event", GTK_TYPE_WIDGET);
  g_signal_handler_block(window_, configureHandler_);
  while (gulong other = g_signal_handler_find(window_, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                              signal, 0, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(window_, other);
    quieted_.push_back(other);
  }
  g_signal_handler_unblock(window_, configureHandler_);
}

gboolean GtkWindowImpl::onConfigureEvent(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->style() == WindowStyle::Panel) self->quietOtherListeners(*event);
  self->takeReport(Rect{double(event->x), double(event->y), double(event->width), double(event->height)},
                   event->send_event);
  return FALSE;
}

void GtkWindowImpl::takeReport(Rect x11, bool synthetic) {
  // With static gravity the report's root position is the client area's,
  // which asking the window again would fetch in a round trip each move.
  const Rect& primary = backend_.primaryMonitor();
  if (style() == WindowStyle::Panel && synthetic) managerTellsPlace_ = true;
  if (managerTellsPlace_ && !synthetic) {
    // A reparenting manager tells the place in reports of its own. A real
    // event's place is the toolkit's translation at the time it is handled,
    // which can catch the manager between taking the remapped panel into a
    // new frame and moving that frame there: the screen's top-left corner.
    // Only its size is news.
    Rect asked = x11RectFromCore(frame(), primary);
    if (near(x11.size.width, asked.size.width) && near(x11.size.height, asked.size.height)) return;
    x11.origin = asked.origin;
  }
  Rect actual = coreRectFromX11(x11, primary);
  if (pendingGeometry_) {
    // Reports of older requests must not undo the one just made.
    if (sameGeometry(actual, frame())) {
      pendingGeometry_ = false;
    } else if (backend_.mainQueue().uptime() - pendingSince_ < kPendingGeometrySeconds) {
      return;
    }
  }
  pendingGeometry_ = false;
  if (!sameGeometry(actual, frame())) desktopChangedFrame(actual);
}

void GtkWindowImpl::setContentView(std::shared_ptr<WebView> view) {
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window_))) gtk_container_remove(GTK_CONTAINER(window_), old);
  content_ = std::move(view);
  auto* web = dynamic_cast<GtkWebViewImpl*>(content_.get());
  if (!web) return;
  GtkWidget* widget = web->widget();
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
  gtk_container_add(GTK_CONTAINER(window_), widget);
  gtk_widget_show(widget);
}

void GtkWindowImpl::applyStanding() {
  GtkWindow* w = gtkWindow();
  const bool panel = style() == WindowStyle::Panel;
  if (panel || options().floating) gtk_window_set_keep_above(w, TRUE);
  if (panel || options().allWorkspaces) gtk_window_stick(w);
}

void GtkWindowImpl::applyShow(ShowKind kind) {
  applyGeometry();
  // At an unmap GTK keeps only the states the manager reported, and a
  // manager without a sticky state (openbox) reports none: a window shown
  // again is asked for its standing anew.
  if (!gtk_widget_get_visible(window_)) applyStanding();
  gtk_widget_show(window_);
  if (kind == ShowKind::Key && style() != WindowStyle::Panel) {
    gtk_window_present_with_time(gtkWindow(), eventTime(window_, backend_));
    backend_.noteActive(this);
  } else if (kind == ShowKind::Key) {
    // The panel never takes the keyboard focus (it does not accept it), but
    // comes up with the press that asked for it.
    gtk_window_present_with_time(gtkWindow(), eventTime(window_, backend_));
  } else if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    gdk_window_raise(gdk);
  }
}

void GtkWindowImpl::applyHide() { gtk_widget_hide(window_); }

bool GtkWindowImpl::isShown() const { return gtk_widget_get_visible(window_); }

bool GtkWindowImpl::isVisible() const { return gtk_widget_get_visible(window_) && !iconified_; }

void GtkWindowImpl::deminiaturize() {
  if (!iconified_) return;
  gtk_window_deiconify(gtkWindow());
  gtk_window_present_with_time(gtkWindow(), eventTime(window_, backend_));
}

void GtkWindowImpl::performMiniaturize() {
  if (style() == WindowStyle::Titled && options().miniaturizable) gtk_window_iconify(gtkWindow());
}

void GtkWindowImpl::center() {
  Rect area;  // the primary monitor's work area, in X11 root coordinates
  if (GdkMonitor* monitor = primaryGdkMonitor()) {
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    area = rectFromGdk(work);
  }
  Rect core = coreRectFromX11(area, backend_.primaryMonitor());
  Rect next = frame();
  next.origin = {std::round(core.origin.x + (core.size.width - next.size.width) / 2),
                 std::round(core.origin.y + (core.size.height - next.size.height) / 2)};
  setFrame(next);
}

void GtkWindowImpl::applyIgnoresMouse() {
  // GTK keeps the widget's input shape and puts it back whenever the window
  // is realised again; the direct call covers an already mapped window.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (ignoresMouseEvents()) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, empty);
    if (gdk) gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
    if (gdk) gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

namespace {

// The XInput 2 events GDK selected on an X window for all master devices;
// empty when it selected none there (it reads core events then).
std::vector<unsigned char> selectedEvents(Display* dpy, ::Window xid) {
  std::vector<unsigned char> bits;
  int count = 0;
  XIEventMask* masks = XIGetSelectedEvents(dpy, xid, &count);
  for (int i = 0; masks && i < count; ++i) {
    if (masks[i].deviceid == XIAllMasterDevices) bits.assign(masks[i].mask, masks[i].mask + masks[i].mask_len);
  }
  if (masks) XFree(masks);
  if (!bits.empty()) bits.resize(std::max<size_t>(bits.size(), XIMaskLen(XI_LASTEVENT)), 0);
  return bits;
}

// A press on the window starts a grab of ours rather than the server's
// implicit one, which takes the window's selection as it stands at the press:
// ours carries the moves until every button is up, selected or not.
bool grabButtonsWithMoves(Display* dpy, ::Window xid, const std::vector<unsigned char>& selected) {
  std::vector<unsigned char> bits(selected.size(), 0);
  for (int type : {XI_ButtonPress, XI_ButtonRelease, XI_Enter, XI_Leave}) {
    if (XIMaskIsSet(selected.data(), type)) XISetMask(bits.data(), type);
  }
  XISetMask(bits.data(), XI_Motion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  int failed = XIGrabButton(dpy, XIAllMasterDevices, XIAnyButton, xid, None, XIGrabModeAsync, XIGrabModeAsync, False,
                            &mask, 1, &any);
  return gdk_x11_display_error_trap_pop(display) == 0 && failed == 0;
}

}  // namespace

void GtkWindowImpl::selectMotion() {
  // A window whose handler drops button-less moves (deliverMotion) need not
  // hear of them: over the cat they come 60 a second, and the server sending
  // them, GDK reading and dispatching each costs the main loop a turn. The
  // toolkit asks for them on every top level; the server is told otherwise.
  bool wanted = !hasPointerHandler() || acceptsMouseMovedEvents();
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  ::Window xid = GDK_WINDOW_XID(gdk);
  if (xid == motionWindow_ ? wanted == motionSelected_ : wanted) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
  std::vector<unsigned char> bits = selectedEvents(dpy, xid);
  if (bits.empty()) return;
  if (xid != motionWindow_) {
    if (!grabButtonsWithMoves(dpy, xid, bits)) return;
    motionWindow_ = xid;
    motionSelected_ = true;
  }
  if (wanted) {
    XISetMask(bits.data(), XI_Motion);
  } else {
    XIClearMask(bits.data(), XI_Motion);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XISelectEvents(dpy, xid, &mask, 1);
  XFlush(dpy);  // the moves of the very next moment already follow the change
  motionSelected_ = wanted;
}

void GtkWindowImpl::applyFunctions() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const WindowOptions& options = this->options();
  if (!gdk || options.style != WindowStyle::Titled) return;
  int functions = GDK_FUNC_MOVE;
  if (options.resizable) functions |= GDK_FUNC_RESIZE | GDK_FUNC_MAXIMIZE;
  if (options.miniaturizable) functions |= GDK_FUNC_MINIMIZE;
  if (options.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

void GtkWindowImpl::onRealize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->applyFunctions();
  GdkWindow* gdk = gtk_widget_get_window(self->window_);
  if (self->style() == WindowStyle::Panel && !self->filtered_ && gdk && GDK_IS_X11_WINDOW(gdk)) {
    gdk_window_add_filter(gdk, filterMoves, self);
    self->filtered_ = gdk;
  }
}

void GtkWindowImpl::onUnrealize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->filtered_) gdk_window_remove_filter(self->filtered_, filterMoves, self);
  self->filtered_ = nullptr;
  self->heard_.reset();
}

void GtkWindowImpl::onMap(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->applyIgnoresMouse();
  self->selectMotion();
  self->sayPanelPlace();
}

gboolean GtkWindowImpl::onMapEvent(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->sayPanelPlace();
  return FALSE;
}

void GtkWindowImpl::sayPanelPlace() {
  // A panel moved while it was out (the cat put on the floor) can come back
  // where it was: the window manager, letting go of the unmapped window,
  // puts it back at its old frame after our move, and GTK sends no move it
  // already sent. Say the place with the map and once it is mapped.
  if (style() == WindowStyle::Panel) tellServerPlace();
}

void GtkWindowImpl::onActiveChanged(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (gtk_window_is_active(self->gtkWindow())) self->backend_.noteActive(self);
}

gboolean GtkWindowImpl::onDraw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

gboolean GtkWindowImpl::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkWindowImpl::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->performClose();
  return TRUE;  // windows are hidden and reused, never destroyed by a close
}

void GtkWindowImpl::performClose() {
  if (closeByUser() && backend_.onUserClosedWindow) backend_.onUserClosedWindow();
}

void GtkWindowImpl::applyTaskbarHint() {
  if (style() != WindowStyle::Titled) return;
  bool skip = options().skipTaskbar || backend_.activationPolicy() == ActivationPolicy::Accessory;
  gtk_window_set_skip_taskbar_hint(gtkWindow(), skip);
  gtk_window_set_skip_pager_hint(gtkWindow(), options().skipTaskbar);
}

void GtkWindowImpl::swapAccelGroup(GtkAccelGroup* previous, GtkAccelGroup* next) {
  if (!usesMainMenuAccelerators()) return;
  if (previous) gtk_window_remove_accel_group(gtkWindow(), previous);
  if (next) gtk_window_add_accel_group(gtkWindow(), next);
}

void GtkWindowImpl::applyParent(WindowBase* parent) {
  auto* impl = dynamic_cast<GtkWindowImpl*>(parent);
  gtk_window_set_transient_for(gtkWindow(), impl ? impl->gtkWindow() : nullptr);
}

DoubleClickSettings GtkWindowImpl::doubleClickSettings() const {
  int time = 400, distance = 5;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &time, "gtk-double-click-distance", &distance,
               nullptr);
  return DoubleClickSettings{static_cast<uint32_t>(std::max(0, time)), static_cast<double>(distance)};
}

// The event's point in the top-level window's content: its own point, moved
// through the positions of the GDK windows between it and the top level.
std::optional<Point> GtkWindowImpl::contentPoint(GdkWindow* window, double x, double y) const {
  GdkWindow* top = gtk_widget_get_window(window_);
  for (GdkWindow* w = window; w && w != top; w = gdk_window_get_parent(w)) {
    if (gdk_window_get_window_type(w) == GDK_WINDOW_TOPLEVEL) return std::nullopt;
    int wx = 0, wy = 0;
    gdk_window_get_position(w, &wx, &wy);
    x += wx;
    y += wy;
  }
  return Point{x, y};
}

bool GtkWindowImpl::filterPointerEvent(GdkEvent* event) {
  auto location = [this](double xRoot, double yRoot) {
    return corePointFromX11({xRoot, yRoot}, backend_.primaryMonitor());
  };
  auto button = [&](const GdkEventButton& b) {
    return RawButtonEvent{b.button, b.time, location(b.x_root, b.y_root), (b.state & GDK_CONTROL_MASK) != 0,
                          contentPoint(b.window, b.x, b.y)};
  };
  // A handler that brings the window up names this event's time.
  PointerEventTime current(backend_, gdk_event_get_time(event));
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      return deliverPress(button(event->button));
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      return deliverRepeatedPress();
    case GDK_BUTTON_RELEASE:
      return deliverRelease(button(event->button));
    case GDK_MOTION_NOTIFY: {
      const GdkEventMotion& m = event->motion;
      return deliverMotion(location(m.x_root, m.y_root), (m.state & GDK_BUTTON1_MASK) != 0,
                           (m.state & GDK_CONTROL_MASK) != 0, contentPoint(m.window, m.x, m.y), m.time);
    }
    default:
      return false;
  }
}

}  // namespace vobbin::platform::gtk
