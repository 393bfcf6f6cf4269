// What the desktop tells the application by itself: pointer motion and
// window changes anywhere on the screen, and the end of the session (this
// program plays the GNOME session manager on a private bus; the application
// registers with it, agrees to a logout and ends, running its shutdown
// steps, when the session ends). The session's end comes last: it ends the
// application's one run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/roaming/test_windows.h"
#include "support/temp_dir.h"
#include "platform/gtk/gtk_platform.h"
#include "private_bus.h"
#include "support/glib_spin.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace {

using namespace vobbin;
using namespace vobbin::platform;
using vobbin::platform::gtk::testing::spinFor;
using vobbin::platform::gtk::testing::spinUntil;

Platform* gPlatform = nullptr;
std::string gAddress;  // empty when no dbus-daemon could be started

constexpr const char* kClientPath = "/org/gnome/SessionManager/Client7";

const char* kIntrospection = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
  </interface>
</node>)";

// Just enough of the session manager: it asks whether the session may end,
// then ends it, and writes down what the client did.
struct FakeSessionManager {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> objects;
  guint name = 0;
  bool owned = false;
  std::vector<std::string> calls;  // "RegisterClient:<app id>", "EndSessionResponse:<ok>", ...

  FakeSessionManager() {
    bus = g_dbus_connection_new_for_address_sync(
        gAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeSessionManager*>(data);
          if (g_str_equal(method, "RegisterClient")) {
            const char* app = nullptr;
            const char* startup = nullptr;
            g_variant_get(parameters, "(&s&s)", &app, &startup);
            self->calls.push_back(std::string("RegisterClient:") + app);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kClientPath));
            // Once the client had the time to listen on its path.
            g_timeout_add(
                300,
                [](gpointer data) -> gboolean {
                  static_cast<FakeSessionManager*>(data)->emit("QueryEndSession");
                  return G_SOURCE_REMOVE;
                },
                self);
            return;
          }
          if (g_str_equal(method, "EndSessionResponse")) {
            gboolean ok = FALSE;
            const char* reason = nullptr;
            g_variant_get(parameters, "(b&s)", &ok, &reason);
            self->calls.push_back(std::string("EndSessionResponse:") + (ok ? "yes" : "no"));
            // The first answer agrees to end: the session ends.
            if (self->calls.size() == 2) self->emit("EndSession");
          } else {
            self->calls.push_back(method);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    objects.push_back(g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", node->interfaces[0],
                                                        &vtable, this, nullptr, nullptr));
    objects.push_back(
        g_dbus_connection_register_object(bus, kClientPath, node->interfaces[1], &vtable, this, nullptr, nullptr));
    name = g_bus_own_name_on_connection(
        bus, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeSessionManager*>(data)->owned = true; },
        nullptr, this, nullptr);
  }
  ~FakeSessionManager() {
    g_bus_unown_name(name);
    for (guint id : objects) g_dbus_connection_unregister_object(bus, id);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
  }
  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus, nullptr, kClientPath, "org.gnome.SessionManager.ClientPrivate", signal,
                                  g_variant_new("(u)", 0u), nullptr);
  }
};

TEST(TurnCheck, RunsBeforeTheLoopSleepsAndWhatItStartsRuns) {
  auto& queue = gPlatform->dispatch().main();
  bool changed = false;
  int runs = 0;
  int ticks = 0;
  std::unique_ptr<Timer> timer;
  auto check = queue.addTurnCheck([&] { return changed && !timer; },
                                  [&] {
                                    ++runs;
                                    timer = queue.scheduleTimer(0.02, TimerMode::Default, [&] { ++ticks; });
                                  });
  // Changed by a task of the loop: nothing else wakes it afterwards.
  auto item = queue.postAfter(0.05, [&] { changed = true; });
  ASSERT_TRUE(spinUntil([&] { return ticks >= 5; }, 0.5)) << "the timer started by the check runs on time";
  EXPECT_EQ(runs, 1);
  check.reset();
  timer.reset();
  spinFor(0.1);
}

// Moves the pointer as a user's mouse would, through the XTEST device (an
// absolute move warps the pointer, which no device reports).
void movePointer(int dx, int dy) {
  std::string command = "xdotool mousemove_relative -- " + std::to_string(dx) + " " + std::to_string(dy);
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, nullptr));
}

TEST(DesktopWatch, PointerMotionAnywhereIsHeardOnlyWhileWatched) {
  auto& pointer = gPlatform->pointer();
  int heard = 0;
  ASSERT_TRUE(pointer.setMotionObserver([&] { ++heard; }));
  spinFor(0.2);
  heard = 0;
  movePointer(30, 20);
  EXPECT_TRUE(spinUntil([&] { return heard > 0; }, 5));
  // Read while watching, then answered again without a new motion.
  Point at = pointer.location();
  EXPECT_EQ(pointer.location(), at);

  EXPECT_TRUE(pointer.setMotionObserver(nullptr));
  spinFor(0.2);
  heard = 0;
  movePointer(-20, -10);
  spinFor(0.5);
  EXPECT_EQ(heard, 0) << "nobody listens, nothing is asked for";
  Point moved = pointer.location();
  EXPECT_NE(moved, at) << "without a watch the pointer is asked every time";
}

// The window list is read only under a window manager, and only other
// programs' windows are news (our own panel's walk is not): openbox and a
// window of our X test client, each test its own.
class WatchedDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::Display& d = e2e::Display::get();
    ASSERT_TRUE(d.ok());
    wm_ = xtest::startOpenbox(d.c, d.root, home_.path());
    if (wm_) others_ = std::make_unique<e2e::TestWindows>();
    if (!wm_ || !others_->ready()) GTEST_SKIP() << "openbox or the test client did not start";
    ASSERT_TRUE(windows().setChangeObserver(nullptr));
  }
  void TearDown() override {
    windows().setChangeObserver(nullptr);
    others_.reset();
    wm_.reset();
  }
  static WindowList& windows() { return gPlatform->windowList(); }
  // Another program's windows, each managed and framed when made.
  e2e::TestWindows& others() { return *others_; }

 private:
  test::TempDir home_;
  std::unique_ptr<xtest::Child> wm_;
  std::unique_ptr<e2e::TestWindows> others_;
};

TEST_F(WatchedDesktop, AWindowThatAppearsOrMovesIsHeard) {
  int heard = 0;
  ASSERT_TRUE(windows().setChangeObserver([&] { ++heard; }));
  const xcb_window_t w = others().make("100 100 200 150");
  ASSERT_TRUE(w);
  EXPECT_TRUE(spinUntil([&] { return heard > 0; }, 5)) << "appeared";
  windows().onScreenWindows();  // as the observer's owner reads it
  spinFor(0.5);
  heard = 0;
  e2e::moveBy(w, 200, 100);
  EXPECT_TRUE(spinUntil([&] { return heard > 0; }, 5)) << "moved";

  EXPECT_TRUE(windows().setChangeObserver(nullptr));
  spinFor(0.2);
  heard = 0;
  others().destroy(w);
  spinFor(0.5);
  EXPECT_EQ(heard, 0);
}

TEST_F(WatchedDesktop, AChangeAReadMeetsIsToldToTheObserver) {
  // The observer's own reader is not the only one: a change another read
  // met first must still be told, or the list stays old for the observer
  // until some other change. A read that meets a new client reads again
  // later (what the client did before it was followed could be missed);
  // with no observer then, the next one set hears of it. The test client
  // before this one had a window of the same number (the server hands a
  // closed connection's numbers out again): it must be followed anew.
  const xcb_window_t w = others().make("120 140 220 160");
  ASSERT_TRUE(w);
  spinFor(0.5);
  ASSERT_FALSE(windows().onScreenWindows().empty());
  spinFor(0.3);
  int heard = 0;
  ASSERT_TRUE(windows().setChangeObserver([&] { ++heard; }));
  EXPECT_EQ(heard, 1) << "told from inside the call";
  windows().onScreenWindows();
  spinFor(0.3);

  // Moved while the loop is busy elsewhere; a read meets the move first.
  heard = 0;
  e2e::moveBy(w, 200, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  windows().onScreenWindows();
  spinFor(0.3);
  EXPECT_GE(heard, 1) << "a move met by another read";
}

TEST_F(WatchedDesktop, OurOwnWindowMovingIsNoNews) {
  WindowOptions options;
  options.contentRect = Rect{100, 100, 200, 150};
  options.title = "our own";
  auto window = gPlatform->makeWindow(options);
  window->orderFront();
  ASSERT_TRUE(spinUntil([&] { return windows().onScreenWindows().size() == 1; }, 5));
  spinFor(0.5);
  windows().onScreenWindows();
  int heard = 0;
  ASSERT_TRUE(windows().setChangeObserver([&] { ++heard; }));
  spinFor(0.3);
  heard = 0;
  for (int i = 1; i <= 10; ++i) {
    window->setFrameOrigin(Point{100.0 + 10 * i, 100});
    spinFor(0.03);
  }
  spinFor(0.5);
  EXPECT_EQ(heard, 0) << "a walking cat is not a change of the desktop";
  window->orderOut();
}

struct RecordingDelegate final : ApplicationDelegate {
  std::vector<std::string> events;
  void applicationDidFinishLaunching() override { events.push_back("launched"); }
  void applicationWillTerminate() override { events.push_back("shutdown"); }
};

TEST(SessionEnd, TheSessionsEndRunsTheShutdownStepsAndIsAnswered) {
  if (gAddress.empty()) GTEST_SKIP() << "dbus-daemon is not available";
  FakeSessionManager manager;
  ASSERT_TRUE(spinUntil([&] { return manager.owned; }, 5));
  RecordingDelegate delegate;
  auto& app = gPlatform->application();
  app.setDelegate(&delegate);
  // Should the client never end, the test ends the loop itself.
  bool timedOut = false;
  guint watchdog = g_timeout_add_seconds(
      10,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timedOut);
  app.run();
  if (!timedOut) g_source_remove(watchdog);
  EXPECT_FALSE(timedOut) << "the session's end did not end the application";
  app.setDelegate(nullptr);

  EXPECT_EQ(delegate.events, (std::vector<std::string>{"launched", "shutdown"}));
  ASSERT_TRUE(spinUntil([&] { return manager.calls.size() >= 4; }, 5));
  EXPECT_EQ(manager.calls, (std::vector<std::string>{"RegisterClient:org.vobbin.platform-gtk-test", "EndSessionResponse:yes",
                                                      "EndSessionResponse:yes", "UnregisterClient"}));
}

}  // namespace

int main(int argc, char** argv) {
  return vobbin::platform::gtk::testing::runOnPrivateBus(argc, argv, gPlatform, gAddress);
}
