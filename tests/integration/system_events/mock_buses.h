// Private message buses for the tests, and python3-dbusmock services on
// them: two dbus-daemons stand in for the system and the session bus, and
// the process environment points at them before anything connects.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace vobbin::test {

// A child process stopped (SIGTERM) when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = 0; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();
  // Starts `argv` with `environment` added; returns the first line of its
  // standard output when `readLine`.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment, bool readLine,
             std::string* line = nullptr);
  bool running() const { return pid_ != 0; }

 private:
  GPid pid_ = 0;
};

class MockBuses {
 public:
  // Starts both daemons; ready() is false when dbus-daemon or dbusmock is missing.
  MockBuses();
  bool ready() const { return !systemAddress_.empty() && !sessionAddress_.empty() && dbusmock_; }
  const std::string& systemAddress() const { return systemAddress_; }
  const std::string& sessionAddress() const { return sessionAddress_; }
  // Sets DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS to the daemons.
  void exportAddresses() const;

  // A new client connection of its own (an impostor, a driver).
  GDBusConnection* connectSystem() const;
  GDBusConnection* connectSession() const;

  // logind from dbusmock's template, with session `sessionId` of an active user.
  bool startLogind(const std::string& sessionId);
  // org.freedesktop.ScreenSaver at /org/freedesktop/ScreenSaver.
  bool startScreenSaver();

 private:
  bool startMock(const std::vector<std::string>& arguments, bool system, const char* name);

  std::string systemAddress_;
  std::string sessionAddress_;
  bool dbusmock_ = false;
  std::vector<ChildProcess> children_;
};

// One synchronous call; the reply (or null), with a bounded wait.
GVariant* callSync(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                   const char* method, GVariant* parameters, const char* replyType = nullptr);

}  // namespace vobbin::test
