// When the system asks the application to end: SIGTERM, SIGHUP and SIGINT on
// the main loop, and the end of the desktop session from the session
// manager of GNOME (also spoken by the MATE and Cinnamon sessions):
// org.gnome.SessionManager with a registered client. Other sessions end
// their programs with SIGTERM or by closing the display, which the
// application hears too.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vobbin::platform::gtk {

class SessionEnd {
 public:
  // `terminate` runs on the main thread, once per request; a second signal
  // after the first ends the process at once, as the signal would.
  explicit SessionEnd(std::function<void()> terminate);
  ~SessionEnd();
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  // Registers with the session manager when one runs on the session bus.
  void registerClient(const std::string& appId);
  // Stops handling the signals (their default action returns).
  void stopSignals();

 private:
  static void onBus(GObject*, GAsyncResult*, gpointer);
  static void onRegistered(GObject*, GAsyncResult*, gpointer);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                       gpointer self);
  void respond(bool unregister);
  void signalled(int signal);

  std::function<void()> terminate_;
  std::vector<guint> signalSources_;
  bool signalledOnce_ = false;
  std::string appId_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string clientPath_;
  guint subscription_ = 0;
};

}  // namespace vobbin::platform::gtk
