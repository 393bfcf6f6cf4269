// Sleep, wake, session, lock and display notifications from D-Bus, DPMS and GDK.
#pragma once

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <map>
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


 protected:
  // The first observer starts listening to the buses, DPMS and GDK.
  void observerAdded(NotificationCenter, const std::string&) override { start(); }

 private:
  void start();
  void onSystemBus(GDBusConnection* connection);
  void onSessionBus(GDBusConnection* connection);
  // Our login session: by its id when one is given, else by our process.
  void lookUpSession(const char* id);
  void watchSession(const std::string& path);
  void setLoginLocked(bool locked);
  void setScreenSaverActive(bool active);
  void setLockFlag(bool& flag, bool value);
  void setSessionActive(bool active);
  void pollDisplays();
  void onScreensChanged();
  static GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  static void onBusReady(GObject*, GAsyncResult*, gpointer);
  static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                       const gchar* signal, GVariant* parameters, gpointer self);

  bool started_ = false;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* system_ = nullptr;
  GDBusConnection* session_ = nullptr;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions_;
  bool loginLocked_ = false;
  bool screenSaverActive_ = false;
  int sessionActive_ = -1;  // unknown
  int displaysOff_ = -1;    // unknown
  guint dpmsTimer_ = 0;
  std::vector<std::pair<gpointer, gulong>> gdkHandlers_;
  guint screensIdle_ = 0;
  GdkWindow* rootFiltered_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vobbin::platform::gtk
