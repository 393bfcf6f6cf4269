// The status item on a private session bus without a StatusNotifier host:
// no item shows and nothing breaks. (The system notifications are tested in
// tests/integration/system_events on dbusmock's services.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "private_bus.h"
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
  return vobbin::platform::gtk::testing::runOnPrivateBus(argc, argv, gPlatform, gAddress);
}
