/*
 * Turns D-Bus signals, X11 events and GDK signals into posts to the notification centers.
 * Listening starts with the first observer: start() hooks the screen and displays at once and asks
 * for the buses, whose replies arrive later on the main loop. Bus signals pass through onSignal()
 * to handleSignal(), which checks the sender and feeds small setters that post on a change of
 * state. Asynchronous replies carry a copy of alive_, since they can arrive after the object is
 * gone. The sleep inhibitor follows wantInhibitor_, sleeping_ and the presence of the system bus,
 * so takeInhibitor() is tried again whenever one of them turns favourable.
 */
#include "platform/gtk/system_events.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/gtk/backend.h"
#include "platform/posix/posix_services.h"

// X headers last: they define macros such as Status and None.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace vobbin::platform::gtk {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Indexed by service - ScreenSaver, so the order must match the Service enum. Each string serves
// both as bus name and as interface name.
constexpr const char* kScreenSaverNames[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kInhibitorWho = "Vobbin";
constexpr const char* kInhibitorWhy = "Pause the companion before the system sleeps";

// A null error counts as not cancelled.
bool cancelled(GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// Data of one asynchronous call. `self` may dangle by the time of the reply, so `alive` has to be
// read first; the shared pointer keeps that flag valid after the object is destroyed.
struct Pending {
  GtkSystemEvents* self;
  std::shared_ptr<bool> alive;
};

struct BusRequest {
  GtkSystemEvents* self;
  std::shared_ptr<bool> alive;
  bool system;
};

// Owned by its signal subscription, whose destroy callback deletes it. It has no alive flag: the
// destructor ends the subscriptions instead.
struct SignalRoute {
  GtkSystemEvents* self;
  GtkSystemEvents::Service service;
};

// Where the current owner of a watched name is kept.
struct OwnerWatch {
  // Points into owners_, an array member of an object that cannot be copied, so the address holds
  // for the object's lifetime.
  std::string* owner;
};

// Missing parameters count as the empty tuple, so a null value matches "()" and nothing else.
// Callers check here before g_variant_get, which requires the exact type.
bool hasType(GVariant* parameters, const char* type) {
  return parameters ? g_variant_is_of_type(parameters, G_VARIANT_TYPE(type)) : std::strcmp(type, "()") == 0;
}

}  // namespace

GtkSystemEvents::GtkSystemEvents() = default;

// The flag goes down first, so a reply that is delivered later frees its own data and leaves the
// object alone.
GtkSystemEvents::~GtkSystemEvents() {
  *alive_ = false;
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  releaseInhibitor();
  // subscriptions_ holds plain connection pointers without references, so this has to come before
  // the connections are released below.
  for (auto& [connection, id] : subscriptions_) g_dbus_connection_signal_unsubscribe(connection, id);
  for (guint id : ownerWatches_) g_bus_unwatch_name(id);
  if (system_) g_object_unref(system_);
  if (session_) g_object_unref(session_);
  // The idle callback has a raw `this` and no alive flag, so a waiting one must be removed here.
  if (screensIdle_) g_source_remove(screensIdle_);
  for (auto& [instance, id] : gdkHandlers_) g_signal_handler_disconnect(instance, id);
  // GDK finds a filter by function and data together, so both must equal what was passed when it
  // was added.
  if (xFilter_) gdk_window_remove_filter(nullptr, onXEvent, this);
  if (rootFiltered_) gdk_window_remove_filter(rootFiltered_, onRootEvent, this);
}

// Watches property changes on the root window for work area updates. It lets each event continue,
// because GDK needs the same events for itself.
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

// On the very first call there is no system bus yet and takeInhibitor() does nothing;
// onSystemBus() tries again. If another center's observer started the listening earlier, the
// request can go out right here.
void GtkSystemEvents::observerAdded(NotificationCenter center, const std::string&) {
  if (center == NotificationCenter::Workspace && !wantInhibitor_) {
    wantInhibitor_ = true;
    takeInhibitor();
  }
  start();
}

void GtkSystemEvents::observersRemoved(NotificationCenter center) {
  // Nobody pauses for sleep any more: the system need not wait for us.
  if (center != NotificationCenter::Workspace) return;
  // Cleared before the release so that a request still in flight closes its descriptor when the
  // reply comes. The signal subscriptions stay in place.
  wantInhibitor_ = false;
  releaseInhibitor();
}

// Runs once. startOn() sets the same flag, so observers added after it do not bring in the real
// buses.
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
      // The call replaces the whole event mask, so the bits already selected are read and kept.
      gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
      gdk_window_add_filter(root, onRootEvent, this);
      rootFiltered_ = root;
    }
  }
  startDisplays();

  // The request is freed in onBusReady(), which also runs when the call fails or is cancelled.
  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, onBusReady, new BusRequest{this, alive_, true});
  if (sessionBusReachable()) g_bus_get(G_BUS_TYPE_SESSION, cancellable_, onBusReady, new BusRequest{this, alive_, false});
}

// Leaves out the GDK and display hooks. wantInhibitor_ is worked out from the observer count, as
// observers may have been added before this call.
void GtkSystemEvents::startOn(GDBusConnection* system, GDBusConnection* session) {
  started_ = true;
  cancellable_ = g_cancellable_new();
  wantInhibitor_ = observerCount(NotificationCenter::Workspace) > 0;
  // onSystemBus() and onSessionBus() take over a reference, so the caller's own is kept by adding
  // one here.
  if (system) onSystemBus(G_DBUS_CONNECTION(g_object_ref(system)));
  if (session) onSessionBus(G_DBUS_CONNECTION(g_object_ref(session)));
}

// Picks one source for the display state. With DPMS no event filter is installed, and later
// changes are noticed when poll() is called.
void GtkSystemEvents::startDisplays() {
  Display* dpy = xDisplay();
  if (!dpy) return;
  int event = 0, error = 0;
  if (DPMSQueryExtension(dpy, &event, &error) && DPMSCapable(dpy)) {
    dpms_ = true;
    poll();  // the level at start is the baseline
    return;
  }
  // Without DPMS (Xvfb, some remote servers) the screen saver stands for the displays.
  if (!XScreenSaverQueryExtension(dpy, &event, &error)) return;
  // The server assigns extension event numbers at run time, so onXEvent() must add this base to
  // ScreenSaverNotify.
  screenSaverEventBase_ = event;
  if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
    // Written directly, not through setDisplaysOff(), as the starting state. If the query fails
    // the value stays -1 and the first event becomes the baseline.
    if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) displaysOff_ = info->state == ScreenSaverOn ? 1 : 0;
    XFree(info);
  }
  XScreenSaverSelectInput(dpy, DefaultRootWindow(dpy), ScreenSaverNotifyMask);
  // A null window makes the filter see the events of all windows, which is why onXEvent() checks
  // the type first.
  gdk_window_add_filter(nullptr, onXEvent, this);
  xFilter_ = true;
}

GdkFilterReturn GtkSystemEvents::onXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkSystemEvents*>(data);
  auto* event = static_cast<XEvent*>(xevent);
  if (self->screenSaverEventBase_ >= 0 && event->type == self->screenSaverEventBase_ + ScreenSaverNotify) {
    const auto* notify = reinterpret_cast<XScreenSaverNotifyEvent*>(event);
    // Other states, such as the saver's cycle event, change nothing.
    if (notify->state == ScreenSaverOn) self->setDisplaysOff(true);
    if (notify->state == ScreenSaverOff) self->setDisplaysOff(false);
  }
  return GDK_FILTER_CONTINUE;
}

void GtkSystemEvents::poll() {
  if (!dpms_) return;
  Display* dpy = xDisplay();
  if (!dpy) return;
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  if (!DPMSInfo(dpy, &level, &enabled)) return;
  // Standby, suspend and off all count as dark. A level other than on is ignored while DPMS is
  // disabled.
  setDisplaysOff(enabled && level != DPMSModeOn);
}

// Three states: -1 unknown, 0 on, 1 off. Going from -1 to 0 only records the baseline, 0 to 1
// posts the sleep notification, and a second 1 posts nothing.
void GtkSystemEvents::setDisplaysOff(bool off) {
  int next = off ? 1 : 0;
  if (displaysOff_ == next) return;
  bool baseline = displaysOff_ < 0;
  displaysOff_ = next;
  if (!baseline) post(NotificationCenter::Workspace, off ? notification::kScreensDidSleep : notification::kScreensDidWake);
}

void GtkSystemEvents::onBusReady(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(data));
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  if (!connection) {
    g_clear_error(&error);  // no bus: nothing to follow
    return;
  }
  // The bus may have been obtained just before the object went away; the reference belongs to this
  // callback then and has to be dropped here.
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

// Keeps owners_[service] equal to the unique name behind the well-known one, the form in which
// signals name their sender. It is empty until the first report and after the service leaves, and
// handleSignal() drops signals in that time.
void GtkSystemEvents::watchOwner(GDBusConnection* connection, Service service) {
  const char* name = service == Login ? kLogin : kScreenSaverNames[service - ScreenSaver];
  auto appeared = +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* watch = static_cast<OwnerWatch*>(data);
    *watch->owner = owner ? owner : "";
  };
  auto vanished = +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<OwnerWatch*>(data)->owner->clear(); };
  ownerWatches_.push_back(g_bus_watch_name_on_connection(
      connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared, vanished, new OwnerWatch{&owners_[service]},
      [](gpointer data) { delete static_cast<OwnerWatch*>(data); }));
}

// A null path or arg0 matches anything. The sender filter takes the well-known name, while
// handleSignal() compares the unique one.
void GtkSystemEvents::subscribe(GDBusConnection* connection, Service service, const char* interface,
                                const char* member, const char* path, const char* arg0) {
  const char* sender = service == Login ? kLogin : kScreenSaverNames[service - ScreenSaver];
  subscriptions_.emplace_back(
      connection, g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, onSignal, new SignalRoute{this, service},
                                                     [](gpointer data) { delete static_cast<SignalRoute*>(data); }));
}

// Takes over the caller's reference to the connection, and the destructor releases it.
void GtkSystemEvents::onSystemBus(GDBusConnection* connection) {
  if (g_cancellable_is_cancelled(cancellable_)) {
    g_object_unref(connection);
    return;
  }
  system_ = connection;
  watchOwner(system_, Login);
  subscribe(system_, Login, kManager, "PrepareForSleep", kLoginPath, nullptr);
  // Covers observers that were added while the bus was still being opened.
  takeInhibitor();

  const char* id = std::getenv("XDG_SESSION_ID");
  // An empty variable is treated like an unset one, which leads to the lookup by process id.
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
    // `self` may be used only after this check.
    if (!*lookup->alive || cancelled(error)) {
      g_clear_error(&error);
      if (reply) g_variant_unref(reply);
      return;
    }
    GtkSystemEvents* self = lookup->self;
    if (!reply) {
      g_clear_error(&error);
      // A failed lookup by id falls back to the process id. That second call has byPid set, so a
      // further failure ends the search.
      if (!lookup->byPid) self->lookUpSession(nullptr);
      return;
    }
    const char* path = nullptr;
    // "&o" borrows the string from the reply, so the reply must be released after watchSession()
    // has used the path.
    g_variant_get(reply, "(&o)", &path);
    if (path) self->watchSession(path);
    g_variant_unref(reply);
  };
  const bool byPid = id == nullptr;
  g_dbus_connection_call(system_, kLogin, kLoginPath, kManager, byPid ? "GetSessionByPID" : "GetSession",
                         byPid ? g_variant_new("(u)", static_cast<guint32>(getpid())) : g_variant_new("(s)", id),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_, onReply,
                         new Lookup{this, alive_, byPid});
}

// Subscribes before asking for the current values, so a change made in between is not missed.
void GtkSystemEvents::watchSession(const std::string& path) {
  for (const char* member : {"Lock", "Unlock"}) subscribe(system_, Login, kSession, member, path.c_str(), nullptr);
  // The first argument of PropertiesChanged is the interface concerned, so the arg0 filter leaves
  // out changes to the object's other interfaces.
  subscribe(system_, Login, kProperties, "PropertiesChanged", path.c_str(), kSession);
  // The state at start is the baseline, not a change.
  g_dbus_connection_call(
      system_, kLogin, path.c_str(), kProperties, "GetAll", g_variant_new("(s)", kSession),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> baseline(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        g_clear_error(&error);
        if (!reply) return;
        if (*baseline->alive) {
          GVariant* properties = g_variant_get_child_value(reply, 0);
          gboolean value = FALSE;
          // A signal may already have set the state; the reply fills it in only while it is
          // unknown.
          if (g_variant_lookup(properties, "Active", "b", &value) && baseline->self->sessionActive_ < 0) {
            baseline->self->sessionActive_ = value ? 1 : 0;
          }
          // Assigned directly because setLoginLocked() would post a notification for a screen that
          // was already locked at start.
          if (g_variant_lookup(properties, "LockedHint", "b", &value)) baseline->self->loginLocked_ = value;
          g_variant_unref(properties);
        }
        g_variant_unref(reply);
      },
      new Pending{this, alive_});
}

void GtkSystemEvents::onSessionBus(GDBusConnection* connection) {
  if (g_cancellable_is_cancelled(cancellable_)) {
    g_object_unref(connection);
    return;
  }
  session_ = connection;
  // Both services feed the one screenSaverActive_ flag, so the latest ActiveChanged from either
  // decides it.
  for (Service service : {ScreenSaver, GnomeScreenSaver}) {
    watchOwner(session_, service);
    subscribe(session_, service, kScreenSaverNames[service - ScreenSaver], "ActiveChanged", nullptr, nullptr);
  }
}

// Can be called at any time: it does nothing without a bus, without a wish for the inhibitor,
// during sleep, or when one is held or requested. In "delay" mode logind holds back sleep until
// the descriptor is closed or its own time limit runs out.
void GtkSystemEvents::takeInhibitor() {
  if (!system_ || !wantInhibitor_ || sleeping_ || inhibitorFd_ >= 0 || inhibitorPending_) return;
  inhibitorPending_ = true;
  g_dbus_connection_call_with_unix_fd_list(
      system_, kLogin, kLoginPath, kManager, "Inhibit",
      g_variant_new("(ssss)", "sleep", kInhibitorWho, kInhibitorWhy, "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, cancellable_,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, res, &error);
        g_clear_error(&error);
        int fd = -1;
        if (reply && fds) {
          gint32 index = -1;
          g_variant_get(reply, "(h)", &index);
          // The "h" value is an index into the descriptor list, not a descriptor. The list hands
          // out a duplicate, which stays open after the list is released and is ours to close.
          fd = g_unix_fd_list_get(fds, index, nullptr);
        }
        if (reply) g_variant_unref(reply);
        if (fds) g_object_unref(fds);
        if (!*pending->alive) {
          // Without this close the process would go on delaying sleep with no object left to let
          // go.
          if (fd >= 0) close(fd);
          return;
        }
        GtkSystemEvents* self = pending->self;
        // Reset before the early returns, or one refused request would block all later attempts.
        self->inhibitorPending_ = false;
        if (fd < 0) return;  // logind refused or is not there: sleep does not wait for us
        // The answer came after the sleep began (or after shutdown): let go at once.
        if (!self->wantInhibitor_ || self->sleeping_ || self->inhibitorFd_ >= 0) {
          close(fd);
          return;
        }
        self->inhibitorFd_ = fd;
      },
      new Pending{this, alive_});
}

// Closing the descriptor is what ends the inhibitor. The -1 makes repeated calls harmless and
// allows takeInhibitor() to ask again.
void GtkSystemEvents::releaseInhibitor() {
  if (inhibitorFd_ < 0) return;
  close(inhibitorFd_);
  inhibitorFd_ = -1;
}

void GtkSystemEvents::onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                               const gchar* signal, GVariant* parameters, gpointer data) {
  auto* route = static_cast<SignalRoute*>(data);
  route->self->handleSignal(route->service, sender, interface, signal, parameters);
}

void GtkSystemEvents::handleSignal(Service service, const char* sender, const char* interface, const char* signal,
                                   GVariant* parameters) {
  // Only the service itself speaks for it, never another client of the bus.
  const std::string& owner = owners_[service];
  if (!sender || !interface || !signal || owner.empty() || owner != sender) return;
  if (service == Login && !std::strcmp(interface, kManager) && !std::strcmp(signal, "PrepareForSleep")) {
    if (!hasType(parameters, "(b)")) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (sleeping) {
      // Set before the post, so an observer added during it cannot request a new inhibitor for a
      // sleep already under way.
      sleeping_ = true;
      post(NotificationCenter::Workspace, notification::kWillSleep);
      // Must follow the post: once the descriptor is closed, the system may suspend before
      // observers have acted.
      releaseInhibitor();  // the pet is paused: the system may sleep now
    } else {
      sleeping_ = false;
      post(NotificationCenter::Workspace, notification::kDidWake);
      // The previous descriptor was given up for the last sleep, so the next one needs a fresh
      // request.
      takeInhibitor();
    }
  } else if (service == Login && !std::strcmp(interface, kSession)) {
    if (!hasType(parameters, "()")) return;
    if (!std::strcmp(signal, "Lock")) setLoginLocked(true);
    if (!std::strcmp(signal, "Unlock")) setLoginLocked(false);
  } else if (service == Login && !std::strcmp(interface, kProperties) && !std::strcmp(signal, "PropertiesChanged")) {
    if (!hasType(parameters, "(sa{sv}as)")) return;
    const char* changedInterface = nullptr;
    GVariant* changed = nullptr;
    // The interface name is borrowed from the parameters, but "@a{sv}" returns a new reference,
    // which is released below. The null skips the list of invalidated names.
    g_variant_get(parameters, "(&s@a{sv}@as)", &changedInterface, &changed, nullptr);
    if (changedInterface && !std::strcmp(changedInterface, kSession)) {
      gboolean value = FALSE;
      // The dictionary carries only what changed; a missing key or another type makes the lookup
      // fail and leaves the state as it was.
      if (g_variant_lookup(changed, "Active", "b", &value)) setSessionActive(value);
      if (g_variant_lookup(changed, "LockedHint", "b", &value)) setLoginLocked(value);
    }
    if (changed) g_variant_unref(changed);
  } else if (service != Login && !std::strcmp(signal, "ActiveChanged")) {
    if (!hasType(parameters, "(b)")) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    setScreenSaverActive(active);
  }
}

void GtkSystemEvents::setLoginLocked(bool locked) { setLockFlag(loginLocked_, locked); }

void GtkSystemEvents::setScreenSaverActive(bool active) { setLockFlag(screenSaverActive_, active); }

// `flag` must refer to loginLocked_ or screenSaverActive_, as the result is computed from those
// members before and after the write. With both true, clearing one posts nothing; clearing the
// second posts the unlock.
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
  // Unlike the display state, an unknown -1 counts as different here, so a signal that beats the
  // GetAll reply is posted.
  if (sessionActive_ == next) return;
  sessionActive_ = next;
  post(NotificationCenter::Workspace,
       active ? notification::kSessionDidBecomeActive : notification::kSessionDidResignActive);
}

void GtkSystemEvents::onScreensChanged() {
  // One change of configuration raises several GDK signals: deliver once.
  if (screensIdle_) return;
  screensIdle_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkSystemEvents*>(data);
        // Cleared before the post, so a change raised while observers run schedules another
        // delivery. Three signals before the loop goes idle still give one post.
        self->screensIdle_ = 0;
        self->post(NotificationCenter::Default, notification::kScreenParametersChanged);
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace vobbin::platform::gtk
