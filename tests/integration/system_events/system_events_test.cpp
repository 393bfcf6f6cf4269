// System notifications from D-Bus: dbusmock's logind (with one session) and
// a mock org.freedesktop.ScreenSaver on private buses this program starts.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "integration/system_events/mock_buses.h"
#include "platform/gtk/system_events.h"
#include "support/glib_spin.h"

namespace vobbin::test {

// Set by main around the run and null under --no-bus, so tests selected there must not use it.
MockBuses* gBuses = nullptr;

namespace {

using platform::NotificationCenter;
using platform::gtk::GtkSystemEvents;
using platform::gtk::testing::spinFor;
using platform::gtk::testing::spinUntil;
namespace n = platform::notification;

constexpr const char* kSessionId = "c1";
// Ends in the session id above; the two must change together.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

// Every notification the events deliver, in order.
struct Recorder {
  // Only ever appended to, which lets next() use its size as a position.
  std::vector<std::string> seen;
  // Whether the sleep inhibitor was still held while will-sleep ran.
  std::optional<bool> heldDuringWillSleep;

  void observe(GtkSystemEvents& events) {
    auto record = [this](const std::string& name) { seen.push_back(name); };
    // Has its own observer because the inhibitor must be looked at inside the callback; after it
    // returns, the inhibitor may already be released.
    events.addObserver(NotificationCenter::Workspace, n::kWillSleep, [this, &events](const std::string& name) {
      heldDuringWillSleep = events.holdsSleepInhibitor();
      seen.push_back(name);
    });
    for (const char* name : {n::kDidWake, n::kScreensDidSleep, n::kScreensDidWake, n::kSessionDidResignActive,
                             n::kSessionDidBecomeActive}) {
      events.addObserver(NotificationCenter::Workspace, name, record);
    }
    // The lock events are registered with the other centre, so removing the Workspace observers
    // leaves these two in place.
    for (const char* name : {n::kScreenIsLocked, n::kScreenIsUnlocked}) {
      events.addObserver(NotificationCenter::Distributed, name, record);
    }
  }
  // The next notification, or "" when none comes within `seconds`.
  std::string next(double seconds = 5) {
    // Counts from the size at the time of the call: with two entries seen, it waits for a third
    // and returns seen[2]. Entries recorded earlier are not returned, and if two arrive during one
    // wait the second is skipped by the following call. Call it right after the action that causes
    // the event.
    size_t index = seen.size();
    return spinUntil([&] { return seen.size() > index; }, seconds) ? seen[index] : std::string();
  }
};

// A client connection with the mocks' controls.
class Driver {
 public:
  // Opens connections of its own, so a signal emitted directly on them carries a sender other than
  // the services. The destructor drops both references, hence no copies.
  Driver() : system_(gBuses->connectSystem()), session_(gBuses->connectSession()) {}
  ~Driver() {
    if (system_) g_object_unref(system_);
    if (session_) g_object_unref(session_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // A signal from the mock itself, which owns the service's name.
  void mockSignal(bool system, const char* name, const char* path, const char* interface, const char* signal,
                  const char* signature, GVariant* args) {
    // Asking the mock to emit makes the name's owner the sender, which a direct emit from this
    // client could not do. The "@av" takes `args` as it is and consumes its floating reference.
    unref(callSync(system ? system_ : session_, name, path, kMock, "EmitSignal",
                   g_variant_new("(sss@av)", interface, signal, signature, args)));
  }
  // As with logind, true announces the coming sleep and false the wake after it.
  void sleep(bool sleeping) {
    mockSignal(true, kLogin, kManagerPath, kManager, "PrepareForSleep", "b", booleans(sleeping));
  }
  void screenSaver(bool active) {
    mockSignal(false, kScreenSaver, kScreenSaverPath, kScreenSaver, "ActiveChanged", "b", booleans(active));
  }
  // Calls the session's ordinary interface, not the mock's controls, so the logind template
  // decides what follows. A null `args` means a call without parameters.
  void sessionMethod(const char* method, GVariant* args = nullptr) {
    unref(callSync(system_, kLogin, kSessionPath, "org.freedesktop.login1.Session", method, args));
  }
  // Changes the property through the mock, which also announces the change to listeners. Building
  // the outer tuple ends `changed`, so the builder needs no clearing.
  void sessionActive(bool active) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    unref(callSync(system_, kLogin, kSessionPath, kMock, "UpdateProperties",
                   g_variant_new("(sa{sv})", "org.freedesktop.login1.Session", &changed)));
  }
  // (what, who, mode) of each inhibitor logind holds.
  std::vector<std::string> inhibitors() {
    std::vector<std::string> out;
    GVariant* reply = callSync(system_, kLogin, kManagerPath, kManager, "ListInhibitors", nullptr, "(a(ssssuu))");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    guint32 uid = 0, pid = 0;
    // The "&s" strings point into `reply`, so they are copied into `out` before it is released.
    while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
      out.push_back(std::string(what) + "/" + who + "/" + mode);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }
  GDBusConnection* system() const { return system_; }
  GDBusConnection* session() const { return session_; }

  // EmitSignal takes its arguments as an array of variants, so the boolean is boxed first and then
  // put in an array of one. The result is floating and is consumed by the call it is passed to.
  static GVariant* booleans(bool value) {
    GVariant* item = g_variant_new_variant(g_variant_new_boolean(value));
    return g_variant_new_array(G_VARIANT_TYPE_VARIANT, &item, 1);
  }

 private:
  static void unref(GVariant* v) {
    if (v) g_variant_unref(v);
  }
  GDBusConnection* system_;
  GDBusConnection* session_;
};

bool servicesStarted() {
  // Runs once, on the first call, and later calls get the same answer, failure included. Starting
  // the services this late leaves the names without owners for the test that needs them absent.
  // The screen saver is not tried when logind fails.
  static bool started = gBuses->startLogind(kSessionId) && gBuses->startScreenSaver();
  return started;
}

// Listening has begun once the inhibitor is held and the session's state was read.
bool waitUntilListening(GtkSystemEvents& events) {
  // The inhibitor can be observed but the end of the session read cannot, so a fixed 0.4 s is
  // allowed for it. Only the inhibitor decides the result.
  bool held = spinUntil([&] { return events.holdsSleepInhibitor(); }, 10);
  spinFor(0.4);
  return held;
}

class SystemEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gBuses->ready()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not available";
  }
};

// Runs first: the buses exist, nothing owns the services' names yet.
TEST_F(SystemEventsTest, WithoutTheServicesEverythingStaysSilent) {
  GtkSystemEvents events;
  Recorder recorder;
  recorder.observe(events);
  Driver driver;
  spinFor(0.5);
  // There is no logind to grant an inhibitor, so none may be reported as held.
  EXPECT_FALSE(events.holdsSleepInhibitor());
  // Nobody owns the names, so nobody speaks for them.
  g_dbus_connection_emit_signal(driver.system(), nullptr, kManagerPath, kManager, "PrepareForSleep",
                                g_variant_new("(b)", TRUE), nullptr);
  g_dbus_connection_emit_signal(driver.session(), nullptr, kScreenSaverPath, kScreenSaver, "ActiveChanged",
                                g_variant_new("(b)", TRUE), nullptr);
  EXPECT_EQ(recorder.next(0.5), "");
}

// logind and the screen saver are there, and the events listen to them.
class ListeningTest : public SystemEventsTest {
 protected:
  void SetUp() override {
    SystemEventsTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the set-up
    // would go on.
    if (IsSkipped()) return;
    ASSERT_TRUE(servicesStarted());
    // `events` is a member and already constructed here; the session id is set before the first
    // observer is added.
    setenv("XDG_SESSION_ID", kSessionId, 1);
    recorder.observe(events);
    ASSERT_TRUE(waitUntilListening(events));
  }
  Driver driver;
  GtkSystemEvents events;
  Recorder recorder;
};

TEST_F(ListeningTest, EachSignalAndPropertyChangeBecomesItsEvent) {
  // Exactly one inhibitor, in delay mode: it holds the sleep back for a while but does not forbid
  // it.
  EXPECT_EQ(driver.inhibitors(), std::vector<std::string>{"sleep/Vobbin/delay"});

  struct Step {
    const char* what;
    std::function<void()> act;
    const char* expected;  // nullptr: no event
  };
  // The order matters, since each step starts from the state the previous one left: a wake needs
  // the sleep before it, and an unlock needs its lock. The hint and screen saver steps begin
  // unlocked because the step before them let go.
  const Step steps[] = {
      {"sleep", [&] { driver.sleep(true); }, n::kWillSleep},
      {"wake", [&] { driver.sleep(false); }, n::kDidWake},
      {"session inactive", [&] { driver.sessionActive(false); }, n::kSessionDidResignActive},
      {"session active", [&] { driver.sessionActive(true); }, n::kSessionDidBecomeActive},
      {"session lock", [&] { driver.sessionMethod("Lock"); }, n::kScreenIsLocked},
      {"session unlock", [&] { driver.sessionMethod("Unlock"); }, n::kScreenIsUnlocked},
      {"locked hint", [&] { driver.sessionMethod("SetLockedHint", g_variant_new("(b)", TRUE)); }, n::kScreenIsLocked},
      {"unlocked hint", [&] { driver.sessionMethod("SetLockedHint", g_variant_new("(b)", FALSE)); },
       n::kScreenIsUnlocked},
      {"screen saver on", [&] { driver.screenSaver(true); }, n::kScreenIsLocked},
      {"screen saver off", [&] { driver.screenSaver(false); }, n::kScreenIsUnlocked},
      // Two lock sources at once: locked until both let go.
      {"both lock: session", [&] { driver.sessionMethod("Lock"); }, n::kScreenIsLocked},
      {"both lock: screen saver", [&] { driver.screenSaver(true); }, nullptr},
      {"session lets go", [&] { driver.sessionMethod("Unlock"); }, nullptr},
      {"screen saver lets go", [&] { driver.screenSaver(false); }, n::kScreenIsUnlocked},
  };
  for (const auto& step : steps) {
    step.act();
    // An expected event may take up to 5 s and ends the wait when it comes. For a silent step the
    // full 0.4 s must pass with nothing recorded, and next() then gives the "" compared here.
    EXPECT_EQ(recorder.next(step.expected ? 5 : 0.4), step.expected ? step.expected : "") << step.what;
    if (std::string(step.what) == "sleep") {
      // The value was stored by the will-sleep observer, so this checks the order of notification
      // and release, while the next lines check that the release reached logind.
      EXPECT_EQ(recorder.heldDuringWillSleep, std::optional<bool>(true)) << "released only after will-sleep ran";
      EXPECT_TRUE(spinUntil([&] { return driver.inhibitors().empty(); }, 5)) << "released for the sleep";
      EXPECT_FALSE(events.holdsSleepInhibitor());
    }
    if (std::string(step.what) == "wake") {
      // Asks both sides: the events say they hold it, and logind lists exactly one, so a second
      // one taken by mistake would fail here.
      EXPECT_TRUE(spinUntil([&] { return events.holdsSleepInhibitor() && driver.inhibitors().size() == 1; }, 5))
          << "taken again at wake";
    }
  }

  // Nobody left to pause for sleep: the system need not wait.
  events.removeObservers(NotificationCenter::Workspace);
  EXPECT_TRUE(spinUntil([&] { return driver.inhibitors().empty(); }, 5));
  // The sleep should give nothing, so a lock follows as a marker: had will-sleep been recorded
  // first, next() would return it in place of the lock.
  driver.sleep(true);
  driver.screenSaver(true);
  EXPECT_EQ(recorder.next(), n::kScreenIsLocked);
  // The table has 14 steps with 2 silent ones, which makes 12 events, and the lock just seen is
  // the 13th.
  EXPECT_EQ(recorder.seen.size(), 13u) << "no will-sleep without its observers";
  driver.screenSaver(false);
  EXPECT_EQ(recorder.next(), n::kScreenIsUnlocked);
  driver.sleep(false);
}

// Sender and signature both have to match. The first three signals have the right shape but come
// from the driver's own connection; the last comes from the real owner with a string where a
// boolean belongs.
TEST_F(ListeningTest, LookAlikesChangeNothing) {
  // Other clients in the services' shape, and the service with the wrong signature.
  g_dbus_connection_emit_signal(driver.system(), nullptr, kManagerPath, kManager, "PrepareForSleep",
                                g_variant_new("(b)", TRUE), nullptr);
  g_dbus_connection_emit_signal(driver.system(), nullptr, kSessionPath, "org.freedesktop.login1.Session", "Lock",
                                nullptr, nullptr);
  g_dbus_connection_emit_signal(driver.session(), nullptr, kScreenSaverPath, kScreenSaver, "ActiveChanged",
                                g_variant_new("(b)", TRUE), nullptr);
  // Emitting only queues a signal, so both connections are flushed to get them onto the buses
  // before the wait below starts.
  g_dbus_connection_flush_sync(driver.system(), nullptr, nullptr);
  g_dbus_connection_flush_sync(driver.session(), nullptr, nullptr);
  GVariant* word = g_variant_new_variant(g_variant_new_string("true"));
  driver.mockSignal(true, kLogin, kManagerPath, kManager, "PrepareForSleep", "s",
                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, &word, 1));
  EXPECT_EQ(recorder.next(0.5), "");
  EXPECT_TRUE(events.holdsSleepInhibitor()) << "a look-alike sleep lets nothing go";

  // The service itself is still heard.
  driver.screenSaver(true);
  EXPECT_EQ(recorder.next(), n::kScreenIsLocked);
  driver.screenSaver(false);
  EXPECT_EQ(recorder.next(), n::kScreenIsUnlocked);
  // Checks the total as well, so a look-alike that took effect late, between the two waits, would
  // still be noticed.
  EXPECT_EQ(recorder.seen.size(), 2u);
}

// Run on its own (--no-bus): the buses' addresses lead nowhere.
TEST(NoBus, EventsStaySilentAndNothingBreaks) {
  GtkSystemEvents events;
  Recorder recorder;
  recorder.observe(events);
  spinFor(0.5);
  // Polls and, below, removes observers with no connection behind them; both must return normally
  // with no inhibitor held.
  events.poll();
  EXPECT_FALSE(events.holdsSleepInhibitor());
  EXPECT_TRUE(recorder.seen.empty());
  events.removeObservers(NotificationCenter::Workspace);
}

}  // namespace
}  // namespace vobbin::test

// Runs one of two separate sets, because the bus addresses come from the process environment and
// must be settled before anything connects. GoogleTest removes its own flags from argv first, so
// --no-bus is looked for in what remains. The filter is assigned after that and replaces one given
// on the command line.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--no-bus") {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session_bus_socket", 1);
    ::testing::GTEST_FLAG(filter) = "NoBus.*";
    return RUN_ALL_TESTS();
  }
  ::testing::GTEST_FLAG(filter) = "-NoBus.*";
  // Lives until main returns, so the daemons and mocks outlast the tests that use them.
  vobbin::test::MockBuses buses;
  buses.exportAddresses();
  // Drops the session id of the desktop the tests were started from; the listening tests set the
  // mock's own.
  unsetenv("XDG_SESSION_ID");
  vobbin::test::gBuses = &buses;
  int result = RUN_ALL_TESTS();
  vobbin::test::gBuses = nullptr;
  return result;
}
