// The status item on a private session bus without a StatusNotifier host:
// no item shows and nothing breaks. (The system notifications are tested in
// tests/integration/system_events on dbusmock's services.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "support/glib_spin.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace {

using namespace vobbin;
using namespace vobbin::platform;

Platform* gPlatform = nullptr;
std::string gAddress;  // empty when no dbus-daemon could be started

using vobbin::platform::gtk::testing::spinFor;

TEST(StatusItem, StaysQuietWithABusButNoIndicatorHost) {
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
  ::testing::InitGoogleTest(&argc, argv);
  GPid daemon = 0;
  if (char* program = g_find_program_in_path("dbus-daemon")) {
    const char* args[] = {program, "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
    gint out = -1;
    if (g_spawn_async_with_pipes(nullptr, const_cast<char**>(args), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                                 &daemon, nullptr, &out, nullptr, nullptr)) {
      std::string line;
      char c = 0;
      while (read(out, &c, 1) == 1 && c != '\n') line += c;
      close(out);
      gAddress = line;
    }
    g_free(program);
  }
  if (!gAddress.empty()) {
    setenv("DBUS_SESSION_BUS_ADDRESS", gAddress.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", gAddress.c_str(), 1);
    unsetenv("XDG_SESSION_ID");
  }
  std::vector<char*> args{argv[0]};
  auto platform = vobbin::platform::gtk::makeGtkPlatform(1, args.data());
  if (!platform) return 2;
  gPlatform = platform.get();
  int result = RUN_ALL_TESTS();
  gPlatform = nullptr;
  platform.reset();
  if (daemon) {
    kill(daemon, SIGTERM);
    g_spawn_close_pid(daemon);
  }
  return result;
}
