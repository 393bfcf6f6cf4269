/*
 * Gives the tests two message buses and mock services as child processes. The constructor starts
 * both daemons and takes each address from the first line the daemon prints; later connections and
 * mocks are built on these addresses. A mock counts as started once its name has an owner on the
 * bus, which is found by polling through blocking calls. The processes are held in one list, so
 * they are stopped when the owning object goes.
 */
#include "integration/system_events/mock_buses.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


namespace vobbin::test {

namespace {
// Debian's interpreter: the dbusmock package installs there.
constexpr const char* kPython = "/usr/bin/python3";
}  // namespace

// The child is started without automatic reaping, so the wait here is what keeps it from staying a
// zombie. The wait has no time limit and relies on the child ending on SIGTERM. A pid of 0 means
// never started, failed to start or moved from.
ChildProcess::~ChildProcess() {
  if (!pid_) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  g_spawn_close_pid(pid_);
}

// The argument pointers borrow the strings in `argv`, which outlive the spawn call. With
// `readLine` the call blocks until the child prints a newline or closes its output.
bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         bool readLine, std::string* line) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar** env = g_get_environ();
  for (const auto& entry : environment) {
    // Cuts at the first '=', so a value may contain more of them: "A=unix:path=/x" sets A to
    // "unix:path=/x".
    auto eq = entry.find('=');
    env = g_environ_setenv(env, entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), TRUE);
  }
  gint out = -1;
  GError* error = nullptr;
  bool started = g_spawn_async_with_pipes(nullptr, args.data(), env,
                                          static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL |
                                                                   (readLine ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL)),
                                          nullptr, nullptr, &pid_, nullptr, readLine ? &out : nullptr, nullptr, &error);
  g_strfreev(env);
  g_clear_error(&error);
  if (!started) {
    // Zero keeps the destructor from signalling a process that never started.
    pid_ = 0;
    return false;
  }
  if (readLine) {
    std::string text;
    // One byte at a time, so reading stops at the newline and does not wait for output that may
    // never follow.
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') text += c;
    close(out);
    if (line) *line = text;
  }
  return true;
}

MockBuses::MockBuses() {
  gchar* daemon = g_find_program_in_path("dbus-daemon");
  if (!daemon) return;
  for (std::string* address : {&systemAddress_, &sessionAddress_}) {
    ChildProcess child;
    std::string line;
    // A daemon that prints no address is not kept: `child` goes at the end of this pass and stops
    // it, and the address stays empty.
    if (child.start({daemon, "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, true, &line) &&
        !line.empty()) {
      *address = line;
      // The move leaves `child` with pid 0, so its destructor does nothing at the end of the pass.
      children_.push_back(std::move(child));
    }
  }
  g_free(daemon);
  // dbusmock is there when the interpreter can load it.
  const char* probe[] = {kPython, "-c", "import dbusmock", nullptr};
  gint status = -1;
  dbusmock_ = access(kPython, X_OK) == 0 &&
              g_spawn_sync(nullptr, const_cast<char**>(probe), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                           nullptr, nullptr, nullptr, &status, nullptr) &&
              g_spawn_check_wait_status(status, nullptr);
}

void MockBuses::exportAddresses() const {
  // Sets both addresses or neither, so the process never ends up with one private bus and one real
  // one.
  if (systemAddress_.empty() || sessionAddress_.empty()) return;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", systemAddress_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress_.c_str(), 1);
}

// The message bus flag makes GIO register with the daemon and get a unique name. Errors are
// dropped, so a failed connection shows only as null; otherwise the caller owns the reference.
static GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

GDBusConnection* MockBuses::connectSystem() const { return connectTo(systemAddress_); }
GDBusConnection* MockBuses::connectSession() const { return connectTo(sessionAddress_); }

bool MockBuses::startMock(const std::vector<std::string>& arguments, bool system, const char* name) {
  std::vector<std::string> argv{kPython, "-m", "dbusmock"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess child;
  if (!child.start(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + systemAddress_, "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_},
                   false)) {
    return false;
  }
  // Kept before the wait below, so a mock that is slow to take its name is still stopped with the
  // others.
  children_.push_back(std::move(child));
  GDBusConnection* bus = system ? connectSystem() : connectSession();
  if (!bus) return false;
  // The mock needs a moment to start its interpreter; at most 10 s.
  bool owned = false;
  for (int i = 0; i < 500 && !owned; ++i) {
    // The question goes to the bus itself, which can answer before the mock is up. A failed call
    // counts as not owned and is tried again.
    GVariant* reply = callSync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", name), "(b)");
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    owned = has;
    if (!owned) g_usleep(20000);
  }
  g_object_unref(bus);
  return owned;
}

bool MockBuses::startLogind(const std::string& sessionId) {
  // Waits for the name first, because the session can be added only once the mock answers.
  if (!startMock({"--template", "logind"}, true, "org.freedesktop.login1")) return false;
  GDBusConnection* bus = connectSystem();
  GVariant* reply = callSync(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                             "AddSession", g_variant_new("(ssusb)", sessionId.c_str(), "seat0", 1000u, "tester", TRUE));
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool MockBuses::startScreenSaver() {
  return startMock({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
                   false, "org.freedesktop.ScreenSaver");
}

// Consumes `parameters` when they are floating, as fresh g_variant_new results are. A reply of
// another type than `replyType` counts as an error, and errors come back as null. The wait ends
// after 5000 ms, and the caller unrefs the reply.
GVariant* callSync(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

}  // namespace vobbin::test
