#include "platform/gtk/gtk_window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "platform/gtk/backend.h"
#include "platform/gtk/coordinates.h"
#include "platform/gtk/gtk_webview.h"
#include "platform/gtk/main_queue.h"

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

guint32 eventTime(GtkWidget* widget) {
  guint32 t = gtk_get_current_event_time();
  if (t != GDK_CURRENT_TIME) return t;
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
  return GDK_CURRENT_TIME;
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(Backend& backend, const WindowOptions& options)
    : backend_(backend), options_(options), frame_(options.contentRect) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  g_object_set_data(G_OBJECT(window_), kWindowKey, this);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options.title.c_str());
  // Positions name the client area itself, not the WM frame around it.
  gtk_window_set_gravity(w, GDK_GRAVITY_STATIC);

  if (options_.style == WindowStyle::Titled) {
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

  if (options_.style == WindowStyle::Panel) {
    // UTILITY rather than DOCK: WMs keep it undecorated (Motif hints) and
    // above normal windows with the keep-above state, honour the client's
    // own moves while it walks, and reserve no screen edge for it.
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
  } else {
    if (options.floating) gtk_window_set_keep_above(w, TRUE);
    if (options.allWorkspaces) gtk_window_stick(w);
  }
  applyTaskbarHint();

  gtk_widget_add_events(window_, GDK_STRUCTURE_MASK);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigureEvent), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  g_signal_connect(window_, "realize", G_CALLBACK(onRealize), this);
  g_signal_connect(window_, "map", G_CALLBACK(onMap), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);

  if (usesMainMenuAccelerators() && backend_.mainAccelGroup()) {
    gtk_window_add_accel_group(w, backend_.mainAccelGroup());
  }
  gtk_window_set_default_size(w, std::max(1, pixels(frame_.size.width)), std::max(1, pixels(frame_.size.height)));
  applyGeometry();
  backend_.addWindow(this);
}

GtkWindowImpl::~GtkWindowImpl() {
  backend_.removeWindow(this);
  for (auto& child : children_) {
    child->parent_ = nullptr;
    gtk_window_set_transient_for(child->gtkWindow(), nullptr);
  }
  children_.clear();
  if (parent_) {
    auto& siblings = parent_->children_;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [this](auto& c) { return c.get() == this; }),
                   siblings.end());
  }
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

void GtkWindowImpl::setTitle(const std::string& title) {
  options_.title = title;
  gtk_window_set_title(gtkWindow(), title.c_str());
}

Rect GtkWindowImpl::frame() const { return frame_; }

void GtkWindowImpl::setFrameOrigin(Point origin) {
  Rect next = frame_;
  next.origin = origin;
  setFrame(next);
}

void GtkWindowImpl::setFrame(Rect frame) {
  bool resized = !near(frame.size.width, frame_.size.width) || !near(frame.size.height, frame_.size.height);
  frame_ = frame;
  pendingGeometry_ = true;
  pendingSince_ = backend_.mainQueue().uptime();
  if (resized) gtk_window_resize(gtkWindow(), std::max(1, pixels(frame.size.width)), std::max(1, pixels(frame.size.height)));
  applyGeometry();
  noteOffsetInParent();
  moveChildren();
}

void GtkWindowImpl::noteOffsetInParent() {
  if (parent_) offsetInParent_ = {frame_.origin.x - parent_->frame_.origin.x, frame_.origin.y - parent_->frame_.origin.y};
}

void GtkWindowImpl::applyGeometry() {
  Rect x11 = x11RectFromCore(frame_, backend_.primaryMonitor());
  gtk_window_move(gtkWindow(), pixels(x11.origin.x), pixels(x11.origin.y));
}

void GtkWindowImpl::moveChildren() {
  for (auto& child : children_) {
    Rect f = child->frame_;
    f.origin = {frame_.origin.x + child->offsetInParent_.x, frame_.origin.y + child->offsetInParent_.y};
    child->setFrame(f);
  }
}

gboolean GtkWindowImpl::onConfigureEvent(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  Rect actual = coreRectFromX11(Rect{double(x), double(y), double(event->width), double(event->height)},
                                self->backend_.primaryMonitor());
  if (self->pendingGeometry_) {
    // Reports of older requests must not undo the one just made.
    if (sameGeometry(actual, self->frame_)) {
      self->pendingGeometry_ = false;
    } else if (self->backend_.mainQueue().uptime() - self->pendingSince_ < kPendingGeometrySeconds) {
      return FALSE;
    }
  }
  self->pendingGeometry_ = false;
  if (sameGeometry(actual, self->frame_)) return FALSE;
  bool moved = !near(actual.origin.x, self->frame_.origin.x) || !near(actual.origin.y, self->frame_.origin.y);
  self->frame_ = actual;
  self->noteOffsetInParent();
  if (moved) self->moveChildren();
  return FALSE;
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

void GtkWindowImpl::showWindow(bool raise) {
  hiddenWithParent_ = false;
  applyGeometry();
  gtk_widget_show(window_);
  if (raise) {
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
  }
  for (auto& child : children_) {
    if (child->hiddenWithParent_) child->showWindow(true);
  }
}

void GtkWindowImpl::orderFront() { showWindow(true); }

void GtkWindowImpl::orderFrontRegardless() { showWindow(true); }

void GtkWindowImpl::makeKeyAndOrderFront() {
  if (options_.style == WindowStyle::Panel) {
    showWindow(true);
    return;
  }
  showWindow(false);
  gtk_window_present_with_time(gtkWindow(), eventTime(window_));
  backend_.noteActive(this);
}

void GtkWindowImpl::orderOut() {
  for (auto& child : children_) {
    if (gtk_widget_get_visible(child->window_)) {
      child->orderOut();
      child->hiddenWithParent_ = true;
    }
  }
  hiddenWithParent_ = false;
  gtk_widget_hide(window_);
}

bool GtkWindowImpl::isVisible() const { return gtk_widget_get_visible(window_) && !iconified_; }

void GtkWindowImpl::deminiaturize() {
  if (!iconified_) return;
  gtk_window_deiconify(gtkWindow());
  gtk_window_present_with_time(gtkWindow(), eventTime(window_));
}

void GtkWindowImpl::performMiniaturize() {
  if (options_.style == WindowStyle::Titled && options_.miniaturizable) gtk_window_iconify(gtkWindow());
}

void GtkWindowImpl::center() {
  Rect area;  // the primary monitor's work area, in X11 root coordinates
  if (GdkMonitor* monitor = primaryGdkMonitor()) {
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    area = rectFromGdk(work);
  }
  Rect core = coreRectFromX11(area, backend_.primaryMonitor());
  Rect next = frame_;
  next.origin = {std::round(core.origin.x + (core.size.width - frame_.size.width) / 2),
                 std::round(core.origin.y + (core.size.height - frame_.size.height) / 2)};
  setFrame(next);
}

void GtkWindowImpl::setIgnoresMouseEvents(bool ignores) {
  if (ignores == ignoresMouse_) return;
  ignoresMouse_ = ignores;
  applyInputShape();
}

void GtkWindowImpl::applyInputShape() {
  // GTK keeps the widget's input shape and puts it back whenever the window
  // is realised again; the direct call covers an already mapped window.
  if (ignoresMouse_) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, empty);
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

void GtkWindowImpl::applyFunctions() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || options_.style != WindowStyle::Titled) return;
  int functions = GDK_FUNC_MOVE;
  if (options_.resizable) functions |= GDK_FUNC_RESIZE | GDK_FUNC_MAXIMIZE;
  if (options_.miniaturizable) functions |= GDK_FUNC_MINIMIZE;
  if (options_.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

void GtkWindowImpl::onRealize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->applyFunctions();
}

void GtkWindowImpl::onMap(GtkWidget*, gpointer data) { static_cast<GtkWindowImpl*>(data)->applyInputShape(); }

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
  if (options_.style != WindowStyle::Titled || !options_.closable) return;
  if (!gtk_widget_get_visible(window_)) return;
  if (auto handler = willClose_) handler();
  orderOut();
  if (backend_.onUserClosedWindow) backend_.onUserClosedWindow();
}

void GtkWindowImpl::applyTaskbarHint() {
  if (options_.style != WindowStyle::Titled) return;
  bool skip = options_.skipTaskbar || backend_.activationPolicy() == ActivationPolicy::Accessory;
  gtk_window_set_skip_taskbar_hint(gtkWindow(), skip);
  gtk_window_set_skip_pager_hint(gtkWindow(), options_.skipTaskbar);
}

void GtkWindowImpl::swapAccelGroup(GtkAccelGroup* previous, GtkAccelGroup* next) {
  if (!usesMainMenuAccelerators()) return;
  if (previous) gtk_window_remove_accel_group(gtkWindow(), previous);
  if (next) gtk_window_add_accel_group(gtkWindow(), next);
}

void GtkWindowImpl::addChildWindow(std::shared_ptr<Window> child) {
  auto impl = std::dynamic_pointer_cast<GtkWindowImpl>(child);
  if (!impl || impl.get() == this) return;
  if (impl->parent_ == this) return;
  if (impl->parent_) impl->parent_->removeChildWindow(*impl);
  impl->parent_ = this;
  impl->noteOffsetInParent();
  gtk_window_set_transient_for(impl->gtkWindow(), gtkWindow());
  children_.push_back(std::move(impl));
}

void GtkWindowImpl::removeChildWindow(Window& child) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](auto& c) { return c.get() == &child; });
  if (it == children_.end()) return;
  auto impl = *it;
  children_.erase(it);
  impl->parent_ = nullptr;
  impl->hiddenWithParent_ = false;
  gtk_window_set_transient_for(impl->gtkWindow(), nullptr);
}

bool GtkWindowImpl::filterPointerEvent(GdkEvent* event) {
  if (!pointerHandler_) return false;
  PointerEvent pe;
  auto location = [this](double xRoot, double yRoot) {
    return corePointFromX11({xRoot, yRoot}, backend_.primaryMonitor());
  };
  switch (event->type) {
    case GDK_BUTTON_PRESS: {
      const GdkEventButton& b = event->button;
      int doubleTime = 400, doubleDistance = 5;
      g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleTime, "gtk-double-click-distance",
                   &doubleDistance, nullptr);
      bool repeat = clickCount_ > 0 && b.button == lastPressButton_ &&
                    b.time - lastPressTime_ <= static_cast<guint32>(doubleTime) &&
                    std::fabs(b.x_root - lastPressPoint_.x) <= doubleDistance &&
                    std::fabs(b.y_root - lastPressPoint_.y) <= doubleDistance;
      clickCount_ = repeat ? clickCount_ + 1 : 1;
      lastPressTime_ = b.time;
      lastPressButton_ = b.button;
      lastPressPoint_ = {b.x_root, b.y_root};
      pe.type = b.button == 1 ? PointerEventType::LeftDown
                              : (b.button == 3 ? PointerEventType::RightDown : PointerEventType::Other);
      pe.location = location(b.x_root, b.y_root);
      pe.clickCount = clickCount_;
      pe.control = (b.state & GDK_CONTROL_MASK) != 0;
      auto handler = pointerHandler_;
      pressConsumed_ = handler(pe);
      return pressConsumed_;
    }
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      // GDK's own multi-click events follow a press we already counted.
      return pressConsumed_;
    case GDK_BUTTON_RELEASE: {
      const GdkEventButton& b = event->button;
      pe.type = b.button == 1 ? PointerEventType::LeftUp
                              : (b.button == 3 ? PointerEventType::RightUp : PointerEventType::Other);
      pe.location = location(b.x_root, b.y_root);
      pe.clickCount = b.button == lastPressButton_ ? clickCount_ : 1;
      pe.control = (b.state & GDK_CONTROL_MASK) != 0;
      auto handler = pointerHandler_;
      return handler(pe);
    }
    case GDK_MOTION_NOTIFY: {
      const GdkEventMotion& m = event->motion;
      if (m.state & GDK_BUTTON1_MASK) {
        pe.type = PointerEventType::LeftDragged;
      } else if (acceptsMouseMoved_) {
        pe.type = PointerEventType::Moved;
      } else {
        return false;
      }
      pe.location = location(m.x_root, m.y_root);
      pe.control = (m.state & GDK_CONTROL_MASK) != 0;
      auto handler = pointerHandler_;
      return handler(pe);
    }
    default:
      return false;
  }
}

}  // namespace vobbin::platform::gtk
