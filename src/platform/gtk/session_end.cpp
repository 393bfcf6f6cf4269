/*
 * Turns requests to end the program into calls of terminate_, over two independent routes. Unix
 * signals arrive as GLib sources from construction on. The session manager is reached by a chain
 * of asynchronous steps: registerClient gets the bus, onBus registers the program, onRegistered
 * subscribes to the client's signals, and onSignal acts on them and answers through respond.
 * Replies still under way share the alive_ flag, which the destructor clears so that they do not
 * touch a destroyed object.
 */
#include "platform/gtk/session_end.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdlib>

#include "platform/posix/posix_services.h"

namespace vobbin::platform::gtk {

namespace {

constexpr const char* kManagerName = "org.gnome.SessionManager";
constexpr const char* kManagerPath = "/org/gnome/SessionManager";
constexpr const char* kManagerInterface = "org.gnome.SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";
constexpr int kRegisterTimeoutMs = 5000;

// One per signal source, freed by the source's destroy notify when the source is removed.
struct SignalHook {
  SessionEnd* self;
  int signal;
};

// Outlives nothing: a reply that arrives after the object is gone is dropped.
struct BusRequest {
  SessionEnd* self;
  std::shared_ptr<bool> alive;
};

}  // namespace

SessionEnd::SessionEnd(std::function<void()> terminate) : terminate_(std::move(terminate)) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    // GLib runs this callback from the main loop, not inside the signal handler, so terminate_ may
    // allocate and take locks. The hook holds a bare `this`, so the sources must be removed before
    // the object goes.
    signalSources_.push_back(g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal,
        [](gpointer data) -> gboolean {
          auto* hook = static_cast<SignalHook*>(data);
          hook->self->signalled(hook->signal);
          return G_SOURCE_CONTINUE;
        },
        new SignalHook{this, signal}, [](gpointer data) { delete static_cast<SignalHook*>(data); }));
  }
}

SessionEnd::~SessionEnd() {
  *alive_ = false;
  stopSignals();
  // Cancelling cuts short a bus or registration call in progress. Its callback still runs later to
  // free its request, and finds alive_ false.
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  // The subscription passes a bare pointer to this object, so it has to end here, while bus_ is
  // still held.
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_) g_object_unref(bus_);
}

void SessionEnd::stopSignals() {
  // With its last source gone, GLib gives the signal its default action back.
  for (guint id : signalSources_) g_source_remove(id);
  signalSources_.clear();
}

// Any two of the handled signals count as first and second: SIGTERM followed by SIGINT runs
// terminate_ once, then ends the process with SIGINT. The flag covers signals only; requests from
// the session manager do not set it.
void SessionEnd::signalled(int signal) {
  if (!signalledOnce_) {
    signalledOnce_ = true;
    terminate_();
    return;
  }
  // Asked twice: the shutdown is stuck or the user insists.
  stopSignals();
  // The loop still holds the source whose callback is running, so GLib's handler may still be
  // installed. Without this reset the raise could be caught again instead of ending the process.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void SessionEnd::registerClient(const std::string& appId) {
  // A non-null cancellable_ marks registration as begun, so later calls do nothing. When the bus
  // was not reachable it stays null and a later call tries again.
  if (cancellable_ || !sessionBusReachable()) return;
  appId_ = appId;
  cancellable_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, onBus, new BusRequest{this, alive_});
}

void SessionEnd::onBus(GObject*, GAsyncResult* result, gpointer data) {
  // Takes the request back at once, so every return below frees it.
  std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  g_clear_error(&error);
  if (!bus) return;
  // Must come before any use of request->self, which may point to a destroyed object. The
  // connection is a reference of our own and has to be dropped here.
  if (!*request->alive) {
    g_object_unref(bus);
    return;
  }
  SessionEnd* self = request->self;
  self->bus_ = bus;
  // The id the session gave us when it started us; our children must not reuse it.
  const char* startup = std::getenv("DESKTOP_AUTOSTART_ID");
  // Copied before the variable is unset, as getenv's pointer may not stay valid after that.
  std::string startupId = startup ? startup : "";
  g_unsetenv("DESKTOP_AUTOSTART_ID");
  g_dbus_connection_call(bus, kManagerName, kManagerPath, kManagerInterface, "RegisterClient",
                         g_variant_new("(ss)", self->appId_.c_str(), startupId.c_str()), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterTimeoutMs, self->cancellable_, onRegistered,
                         new BusRequest{self, request->alive});
}

void SessionEnd::onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  g_clear_error(&error);  // no session manager: the signals and the display still end us
  if (!reply) return;
  if (!*request->alive) {
    g_variant_unref(reply);
    return;
  }
  SessionEnd* self = request->self;
  const char* path = nullptr;
  // "&o" borrows the path from the reply, so it is copied into clientPath_ before the reply is
  // released.
  g_variant_get(reply, "(&o)", &path);
  self->clientPath_ = path ? path : "";
  g_variant_unref(reply);
  if (self->clientPath_.empty()) return;
  // Only signals from the manager for our own client path are delivered. The member is left open,
  // so onSignal sorts them by name.
  self->subscription_ =
      g_dbus_connection_signal_subscribe(self->bus_, kManagerName, kClientInterface, nullptr, self->clientPath_.c_str(),
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, self, nullptr);
}

void SessionEnd::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                          gpointer data) {
  auto* self = static_cast<SessionEnd*>(data);
  if (g_str_equal(signal, "QueryEndSession")) {
    self->respond(false);  // we never hold a logout back
  } else if (g_str_equal(signal, "EndSession")) {
    // The answer follows terminate_, so whatever it does before returning is done when the manager
    // hears from us. `self` is used afterwards, so terminate_ must not destroy this object.
    self->terminate_();
    self->respond(true);
  } else if (g_str_equal(signal, "Stop")) {
    self->terminate_();
  }
}

void SessionEnd::respond(bool unregister) {
  // TRUE with an empty reason agrees to the end of the session. No callback is given, so nothing
  // waits for a reply.
  g_dbus_connection_call(bus_, kManagerName, clientPath_.c_str(), kClientInterface, "EndSessionResponse",
                         g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                         nullptr, nullptr);
  // Set only for EndSession. After a mere query the client stays registered, because the logout
  // may still be called off and a later one must reach us.
  if (unregister) {
    g_dbus_connection_call(bus_, kManagerName, kManagerPath, kManagerInterface, "UnregisterClient",
                           g_variant_new("(o)", clientPath_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
  }
  // The loop may end right after: the answers leave now.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

}  // namespace vobbin::platform::gtk
