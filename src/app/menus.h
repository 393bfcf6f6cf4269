// The status item with its menu and the application's main menu.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace vobbin {

class HostMenus {
 public:
  explicit HostMenus(platform::Platform& platform) : platform_(platform) {}

  // Launch: the status item titled "Vobbin·视频" with the status menu, then the main menu.
  void install();
  // The roaming switch's item says what choosing it will do.
  void setRoamMenuTitle(bool roamingOn);

 private:
  std::shared_ptr<platform::Menu> buildStatusMenu();
  // A copy of the status menu, the edit menu and the window menu.
  std::shared_ptr<platform::Menu> buildMainMenu();

  platform::Platform& platform_;
  std::shared_ptr<platform::StatusItem> statusItem_;
  // The status-menu item of the roaming switch.
  std::shared_ptr<platform::MenuItem> roamMenuItem_;
};

}  // namespace vobbin
