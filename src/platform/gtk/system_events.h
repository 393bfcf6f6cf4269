// Sleep, wake, session, lock and display notifications from D-Bus, X11 and GDK.
//
//   will-sleep, did-wake   logind's PrepareForSleep; a "delay" sleep inhibitor
//                          is held while awake and let go once the will-sleep
//                          observers have run
//   session                the Active property of our logind session
//   lock                   our session's Lock/Unlock (and LockedHint), the
//                          screen savers' ActiveChanged
//   displays               the DPMS power level (read by poll()) where the
//                          server has DPMS, else the X screen saver's on/off
//   screen parameters      GDK's monitor and size changes
//
// Each source is optional: without a bus, a service or an extension its
// events stay silent. A signal counts only when it comes from the current
// owner of its service's name, with its interface and signature.
#pragma once

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/system_events_base.h"

namespace vobbin::platform::gtk {

class GtkSystemEvents final : public SystemEventsBase {
 public:
  GtkSystemEvents();
  ~GtkSystemEvents() override;
  GtkSystemEvents(const GtkSystemEvents&) = delete;
  GtkSystemEvents& operator=(const GtkSystemEvents&) = delete;

  void poll() override;
  // Starts listening now, on these buses instead of the system and session
  // buses (either may be null), for tests.
  void startOn(GDBusConnection* system, GDBusConnection* session);
  bool holdsSleepInhibitor() const { return inhibitorFd_ >= 0; }

  // The services whose signals we take, by the name they own.
  enum Service { Login, ScreenSaver, GnomeScreenSaver, kServiceCount };

 protected:
  // The first observer starts listening to the buses, X11 and GDK.
  void observerAdded(NotificationCenter center, const std::string&) override;
  void observersRemoved(NotificationCenter center) override;

 private:
  void start();
  void startDisplays();
  void onSystemBus(GDBusConnection* connection);
  void onSessionBus(GDBusConnection* connection);
  void watchOwner(GDBusConnection* connection, Service service);
  void subscribe(GDBusConnection* connection, Service service, const char* interface, const char* member,
                 const char* path, const char* arg0);
  // Our login session: by its id when one is given, else by our process.
  void lookUpSession(const char* id);
  void watchSession(const std::string& path);
  void takeInhibitor();
  void releaseInhibitor();
  void handleSignal(Service service, const char* sender, const char* interface, const char* signal,
                    GVariant* parameters);
  void setLoginLocked(bool locked);
  void setScreenSaverActive(bool active);
  void setLockFlag(bool& flag, bool value);
  void setSessionActive(bool active);
  void setDisplaysOff(bool off);
  void onScreensChanged();
  static GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  static void onBusReady(GObject*, GAsyncResult*, gpointer);
  static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                       const gchar* signal, GVariant* parameters, gpointer route);
  static GdkFilterReturn onXEvent(GdkXEvent* xevent, GdkEvent*, gpointer self);

  bool started_ = false;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* system_ = nullptr;
  GDBusConnection* session_ = nullptr;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions_;
  std::vector<guint> ownerWatches_;
  std::array<std::string, kServiceCount> owners_;

  bool wantInhibitor_ = false;
  bool inhibitorPending_ = false;
  bool sleeping_ = false;
  int inhibitorFd_ = -1;

  bool loginLocked_ = false;
  bool screenSaverActive_ = false;
  int sessionActive_ = -1;  // unknown
  int displaysOff_ = -1;    // unknown
  bool dpms_ = false;
  int screenSaverEventBase_ = -1;
  bool xFilter_ = false;
  std::vector<std::pair<gpointer, gulong>> gdkHandlers_;
  guint screensIdle_ = 0;
  GdkWindow* rootFiltered_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vobbin::platform::gtk
