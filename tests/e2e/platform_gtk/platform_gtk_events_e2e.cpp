// System notifications from D-Bus: a private bus stands in for both the
// system and the session bus, and this program plays logind and a screen
// saver on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "private_bus.h"
#include "spin.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace {

using namespace vobbin;
using namespace vobbin::platform;

Platform* gPlatform = nullptr;
std::string gAddress;  // empty when no dbus-daemon could be started

using vobbin::platform::gtk::testing::spinFor;
using vobbin::platform::gtk::testing::spinUntil;

GDBusConnection* connect() {
  return g_dbus_connection_new_for_address_sync(
      gAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="Active" type="b" access="read"/>
    <property name="LockedHint" type="b" access="read"/>
    <signal name="Lock"/><signal name="Unlock"/>
  </interface>
</node>)";

// Just enough of logind: the session lookup and the session's properties.
struct FakeLogind {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> objects;
  guint name = 0;
  bool owned = false;
  int lookups = 0;
  int propertyReads = 0;

  FakeLogind() {
    bus = connect();
    node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable manager = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          ++static_cast<FakeLogind*>(data)->lookups;
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
        },
        nullptr, nullptr, {}};
    static const GDBusInterfaceVTable session = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer data) -> GVariant* {
          ++static_cast<FakeLogind*>(data)->propertyReads;
          return g_variant_new_boolean(g_str_equal(property, "Active"));
        },
        nullptr, {}};
    objects.push_back(g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &manager,
                                                        this, nullptr, nullptr));
    objects.push_back(
        g_dbus_connection_register_object(bus, kSessionPath, node->interfaces[1], &session, this, nullptr, nullptr));
    name = g_bus_own_name_on_connection(
        bus, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeLogind*>(data)->owned = true; }, nullptr,
        this, nullptr);
  }
  ~FakeLogind() {
    g_bus_unown_name(name);
    for (guint id : objects) g_dbus_connection_unregister_object(bus, id);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
  }

  void emit(GDBusConnection* from, const char* path, const char* interface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(from, nullptr, path, interface, signal, args, nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }
  void emit(const char* path, const char* interface, const char* signal, GVariant* args) {
    emit(bus, path, interface, signal, args);
  }
  void activeChanged(bool active) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
};

TEST(SystemEvents, LogindScreenSaverAndSessionSignalsBecomeNotifications) {
  if (gAddress.empty()) GTEST_SKIP() << "dbus-daemon is not available";
  FakeLogind logind;
  ASSERT_TRUE(spinUntil([&] { return logind.owned; }, 5));

  std::vector<std::pair<NotificationCenter, std::string>> seen;
  auto& events = gPlatform->systemEvents();
  auto record = [&](NotificationCenter center) {
    return [&seen, center](const std::string& name) { seen.emplace_back(center, name); };
  };
  for (const char* name : {notification::kWillSleep, notification::kDidWake, notification::kSessionDidResignActive,
                           notification::kSessionDidBecomeActive}) {
    events.addObserver(NotificationCenter::Workspace, name, record(NotificationCenter::Workspace));
  }
  for (const char* name : {notification::kScreenIsLocked, notification::kScreenIsUnlocked}) {
    events.addObserver(NotificationCenter::Distributed, name, record(NotificationCenter::Distributed));
  }
  // Subscribed once the session was looked up and its state read.
  ASSERT_TRUE(spinUntil([&] { return logind.lookups == 1 && logind.propertyReads >= 2; }, 10));
  spinFor(0.2);

  auto expectNext = [&](NotificationCenter center, const char* name) {
    size_t index = seen.size();
    return spinUntil([&] { return seen.size() > index; }, 5) && seen[index] == std::make_pair(center, std::string(name));
  };

  // Only logind itself may announce sleep.
  GDBusConnection* impostor = connect();
  logind.emit(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", TRUE));
  g_object_unref(impostor);
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", TRUE));
  EXPECT_TRUE(expectNext(NotificationCenter::Workspace, notification::kWillSleep));
  spinFor(0.2);
  EXPECT_EQ(seen.size(), 1u);
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", FALSE));
  EXPECT_TRUE(expectNext(NotificationCenter::Workspace, notification::kDidWake));

  logind.activeChanged(false);
  EXPECT_TRUE(expectNext(NotificationCenter::Workspace, notification::kSessionDidResignActive));
  logind.activeChanged(true);
  EXPECT_TRUE(expectNext(NotificationCenter::Workspace, notification::kSessionDidBecomeActive));

  // Lock sources combine: locked while either the session or a screen saver says so.
  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  EXPECT_TRUE(expectNext(NotificationCenter::Distributed, notification::kScreenIsLocked));
  logind.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
              g_variant_new("(b)", TRUE));
  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Unlock", nullptr);
  spinFor(0.3);
  size_t count = seen.size();
  logind.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
              g_variant_new("(b)", FALSE));
  EXPECT_TRUE(expectNext(NotificationCenter::Distributed, notification::kScreenIsUnlocked));
  EXPECT_EQ(count, 5u);  // nothing between the first lock and the last unlock

  events.removeObservers(NotificationCenter::Distributed);
  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", TRUE));
  EXPECT_TRUE(expectNext(NotificationCenter::Workspace, notification::kWillSleep));
  EXPECT_EQ(seen.size(), 7u);
  events.removeObservers(NotificationCenter::Workspace);
}

TEST(SystemEvents, StatusItemStaysQuietWithABusButNoIndicatorHost) {
  if (gAddress.empty()) GTEST_SKIP() << "dbus-daemon is not available";
  auto item = gPlatform->makeStatusItem();
  ASSERT_NE(item, nullptr);
  auto menu = gPlatform->makeMenu("");
  menu->addItem("退出Vobbin视频动作版", "q", kCommand, [] {});
  item->setMenu(menu);
  item->setTitle("Vobbin·视频");
  spinFor(0.5);
  item.reset();
  spinFor(0.1);
}

}  // namespace

int main(int argc, char** argv) {
  return vobbin::platform::gtk::testing::runOnPrivateBus(argc, argv, gPlatform, gAddress);
}
