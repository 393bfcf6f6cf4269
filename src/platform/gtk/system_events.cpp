#include "platform/gtk/system_events.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/gtk/backend.h"
#include "platform/posix/posix_services.h"

// X headers last: they define macros such as Status and None.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace vobbin::platform::gtk {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr guint kDpmsPollSeconds = 2;

bool cancelled(GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

struct BusRequest {
  GtkSystemEvents* self;
  std::shared_ptr<bool> alive;
  bool system;
};

}  // namespace

GtkSystemEvents::GtkSystemEvents() = default;

GtkSystemEvents::~GtkSystemEvents() {
  *alive_ = false;
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  for (auto& [connection, id] : subscriptions_) g_dbus_connection_signal_unsubscribe(connection, id);
  if (system_) g_object_unref(system_);
  if (session_) g_object_unref(session_);
  if (dpmsTimer_) g_source_remove(dpmsTimer_);
  if (screensIdle_) g_source_remove(screensIdle_);
  for (auto& [instance, id] : gdkHandlers_) g_signal_handler_disconnect(instance, id);
  if (rootFiltered_) gdk_window_remove_filter(rootFiltered_, onRootEvent, this);
}

GdkFilterReturn GtkSystemEvents::onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != PropertyNotify) return GDK_FILTER_CONTINUE;
  // GDK keeps the names of atoms it has seen: no round trip after the first.
  GdkDisplay* display = gdk_x11_lookup_xdisplay(event->xproperty.display);
  const char* name = display ? gdk_x11_get_xatom_name_for_display(display, event->xproperty.atom) : nullptr;
  if (!name) return GDK_FILTER_CONTINUE;
  // _NET_WORKAREA, and GTK's own per-desktop _GTK_WORKAREAS_D<n>.
  if (std::strcmp(name, "_NET_WORKAREA") == 0 || std::strncmp(name, "_GTK_WORKAREAS", 14) == 0) static_cast<GtkSystemEvents*>(data)->onScreensChanged();
  return GDK_FILTER_CONTINUE;
}

void GtkSystemEvents::start() {
  if (started_) return;
  started_ = true;
  cancellable_ = g_cancellable_new();

  if (GdkScreen* screen = gdk_screen_get_default()) {
    auto changed = +[](GdkScreen*, gpointer data) { static_cast<GtkSystemEvents*>(data)->onScreensChanged(); };
    gdkHandlers_.emplace_back(screen, g_signal_connect(screen, "monitors-changed", G_CALLBACK(changed), this));
    gdkHandlers_.emplace_back(screen, g_signal_connect(screen, "size-changed", G_CALLBACK(changed), this));
    // A panel or dock that takes or gives back room changes the work areas
    // without changing any monitor: the root window's properties say so.
    if (GdkWindow* root = gdk_screen_get_root_window(screen); root && GDK_IS_X11_WINDOW(root)) {
      gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
      gdk_window_add_filter(root, onRootEvent, this);
      rootFiltered_ = root;
    }
  }

  if (Display* dpy = xDisplay()) {
    int event = 0, error = 0;
    if (DPMSQueryExtension(dpy, &event, &error) && DPMSCapable(dpy)) {
      pollDisplays();
      dpmsTimer_ = g_timeout_add_seconds(
          kDpmsPollSeconds,
          [](gpointer data) -> gboolean {
            static_cast<GtkSystemEvents*>(data)->pollDisplays();
            return G_SOURCE_CONTINUE;
          },
          this);
    }
  }

  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, onBusReady, new BusRequest{this, alive_, true});
  if (sessionBusReachable()) g_bus_get(G_BUS_TYPE_SESSION, cancellable_, onBusReady, new BusRequest{this, alive_, false});
}

void GtkSystemEvents::onBusReady(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(data));
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  if (!connection) {
    g_clear_error(&error);  // no bus: nothing to follow
    return;
  }
  if (!*request->alive) {
    g_object_unref(connection);
    return;
  }
  if (request->system) {
    request->self->onSystemBus(connection);
  } else {
    request->self->onSessionBus(connection);
  }
}

void GtkSystemEvents::onSystemBus(GDBusConnection* connection) {
  if (g_cancellable_is_cancelled(cancellable_)) {
    g_object_unref(connection);
    return;
  }
  system_ = connection;
  subscriptions_.emplace_back(
      system_, g_dbus_connection_signal_subscribe(system_, kLogin, kManager, "PrepareForSleep", kLoginPath, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));

  const char* id = std::getenv("XDG_SESSION_ID");
  lookUpSession(id && *id ? id : nullptr);
}

void GtkSystemEvents::lookUpSession(const char* id) {
  struct Lookup {
    GtkSystemEvents* self;
    std::shared_ptr<bool> alive;
    bool byPid;
  };
  auto onReply = [](GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (!*lookup->alive || cancelled(error)) {
      g_clear_error(&error);
      if (reply) g_variant_unref(reply);
      return;
    }
    GtkSystemEvents* self = lookup->self;
    if (!reply) {
      g_clear_error(&error);
      if (!lookup->byPid) self->lookUpSession(nullptr);
      return;
    }
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    if (path) self->watchSession(path);
    g_variant_unref(reply);
  };
  const bool byPid = id == nullptr;
  g_dbus_connection_call(system_, kLogin, kLoginPath, kManager, byPid ? "GetSessionByPID" : "GetSession",
                         byPid ? g_variant_new("(u)", static_cast<guint32>(getpid())) : g_variant_new("(s)", id),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_, onReply,
                         new Lookup{this, alive_, byPid});
}

void GtkSystemEvents::watchSession(const std::string& path) {
  for (const char* member : {"Lock", "Unlock"}) {
    subscriptions_.emplace_back(
        system_, g_dbus_connection_signal_subscribe(system_, kLogin, kSession, member, path.c_str(), nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
  }
  subscriptions_.emplace_back(
      system_, g_dbus_connection_signal_subscribe(system_, kLogin, kProperties, "PropertiesChanged", path.c_str(),
                                                  kSession, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
  // The state at start is the baseline, not a change.
  struct Baseline {
    GtkSystemEvents* self;
    std::shared_ptr<bool> alive;
  };
  g_dbus_connection_call(
      system_, kLogin, path.c_str(), kProperties, "GetAll", g_variant_new("(s)", kSession),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Baseline> baseline(static_cast<Baseline*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        g_clear_error(&error);
        if (!reply) return;
        if (*baseline->alive) {
          GVariant* properties = g_variant_get_child_value(reply, 0);
          gboolean value = FALSE;
          if (g_variant_lookup(properties, "Active", "b", &value) && baseline->self->sessionActive_ < 0) {
            baseline->self->sessionActive_ = value ? 1 : 0;
          }
          if (g_variant_lookup(properties, "LockedHint", "b", &value)) baseline->self->loginLocked_ = value;
          g_variant_unref(properties);
        }
        g_variant_unref(reply);
      },
      new Baseline{this, alive_});
}

void GtkSystemEvents::onSessionBus(GDBusConnection* connection) {
  if (g_cancellable_is_cancelled(cancellable_)) {
    g_object_unref(connection);
    return;
  }
  session_ = connection;
  for (const char* interface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
    subscriptions_.emplace_back(
        session_, g_dbus_connection_signal_subscribe(session_, nullptr, interface, "ActiveChanged", nullptr, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
  }
}

void GtkSystemEvents::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                               const gchar* signal, GVariant* parameters, gpointer data) {
  auto* self = static_cast<GtkSystemEvents*>(data);
  if (!interface || !signal) return;
  if (!std::strcmp(interface, kManager) && !std::strcmp(signal, "PrepareForSleep")) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    self->post(NotificationCenter::Workspace, sleeping ? notification::kWillSleep : notification::kDidWake);
  } else if (!std::strcmp(interface, kSession)) {
    if (!std::strcmp(signal, "Lock")) self->setLoginLocked(true);
    if (!std::strcmp(signal, "Unlock")) self->setLoginLocked(false);
  } else if (!std::strcmp(interface, kProperties) && !std::strcmp(signal, "PropertiesChanged")) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const char* changedInterface = nullptr;
    GVariant* changed = nullptr;
    g_variant_get(parameters, "(&s@a{sv}@as)", &changedInterface, &changed, nullptr);
    if (changedInterface && !std::strcmp(changedInterface, kSession)) {
      gboolean value = FALSE;
      if (g_variant_lookup(changed, "Active", "b", &value)) self->setSessionActive(value);
      if (g_variant_lookup(changed, "LockedHint", "b", &value)) self->setLoginLocked(value);
    }
    if (changed) g_variant_unref(changed);
  } else if (!std::strcmp(signal, "ActiveChanged")) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    self->setScreenSaverActive(active);
  }
}

void GtkSystemEvents::setLoginLocked(bool locked) { setLockFlag(loginLocked_, locked); }

void GtkSystemEvents::setScreenSaverActive(bool active) { setLockFlag(screenSaverActive_, active); }

void GtkSystemEvents::setLockFlag(bool& flag, bool value) {
  // The screen counts as locked while either source says so.
  bool before = loginLocked_ || screenSaverActive_;
  flag = value;
  bool after = loginLocked_ || screenSaverActive_;
  if (before != after) {
    post(NotificationCenter::Distributed, after ? notification::kScreenIsLocked : notification::kScreenIsUnlocked);
  }
}

void GtkSystemEvents::setSessionActive(bool active) {
  int next = active ? 1 : 0;
  if (sessionActive_ == next) return;
  sessionActive_ = next;
  post(NotificationCenter::Workspace,
       active ? notification::kSessionDidBecomeActive : notification::kSessionDidResignActive);
}

void GtkSystemEvents::pollDisplays() {
  Display* dpy = xDisplay();
  if (!dpy) return;
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  if (!DPMSInfo(dpy, &level, &enabled)) return;
  int off = (enabled && level != DPMSModeOn) ? 1 : 0;
  if (displaysOff_ < 0) {
    displaysOff_ = off;
    return;
  }
  if (off == displaysOff_) return;
  displaysOff_ = off;
  post(NotificationCenter::Workspace, off ? notification::kScreensDidSleep : notification::kScreensDidWake);
}

void GtkSystemEvents::onScreensChanged() {
  // One change of configuration raises several GDK signals: deliver once.
  if (screensIdle_) return;
  screensIdle_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkSystemEvents*>(data);
        self->screensIdle_ = 0;
        self->post(NotificationCenter::Default, notification::kScreenParametersChanged);
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace vobbin::platform::gtk
