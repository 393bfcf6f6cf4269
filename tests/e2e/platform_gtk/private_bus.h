// A private D-Bus daemon that stands in for both the system and the session
// bus of a backend e2e program: started before the platform is made, stopped
// after the tests.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/gtk_platform.h"

namespace vobbin::platform::gtk::testing {

class PrivateBus {
 public:
  // Points both buses of this process at the daemon; address() is empty
  // when no dbus-daemon could be started.
  PrivateBus() {
    char* program = g_find_program_in_path("dbus-daemon");
    if (!program) return;
    const char* args[] = {program, "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
    gint out = -1;
    if (g_spawn_async_with_pipes(nullptr, const_cast<char**>(args), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                 nullptr, &daemon_, nullptr, &out, nullptr, nullptr)) {
      char c = 0;
      while (read(out, &c, 1) == 1 && c != '\n') address_ += c;
      close(out);
    }
    g_free(program);
    if (address_.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    unsetenv("XDG_SESSION_ID");
  }
  ~PrivateBus() {
    if (!daemon_) return;
    kill(daemon_, SIGTERM);
    g_spawn_close_pid(daemon_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  GPid daemon_ = 0;
  std::string address_;
};

// The program's main: the tests run against a GTK platform on a private
// bus; `platform` and `address` are the tests' globals while they run.
inline int runOnPrivateBus(int argc, char** argv, Platform*& platform, std::string& address) {
  ::testing::InitGoogleTest(&argc, argv);
  PrivateBus bus;
  address = bus.address();
  std::vector<char*> args{argv[0]};
  auto made = makeGtkPlatform(1, args.data());
  if (!made) return 2;
  platform = made.get();
  int result = RUN_ALL_TESTS();
  platform = nullptr;
  return result;
}

}  // namespace vobbin::platform::gtk::testing
