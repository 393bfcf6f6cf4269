/*
 * Creates the status item and the menus through the platform and attaches them. Without a status
 * item the main menu is still set, and the roaming title changes only while its menu item is held.
 */
#include "app/menus.h"

namespace vobbin {

void HostMenus::install() {
  statusItem_ = platform_.makeStatusItem();
  if (statusItem_) statusItem_->setTitle("Vobbin·视频");
  auto statusMenu = buildStatusMenu();
  if (statusItem_) statusItem_->setMenu(statusMenu);
  platform_.application().setMainMenu(buildMainMenu());
}

void HostMenus::setRoamMenuTitle(bool roamingOn) {
  if (roamMenuItem_) roamMenuItem_->setTitle(roamingOn ? "关闭自主活动" : "开启自主活动");
}

// Waiting for the menus: both are empty.
std::shared_ptr<platform::Menu> HostMenus::buildStatusMenu() { return platform_.makeMenu(""); }
std::shared_ptr<platform::Menu> HostMenus::buildMainMenu() { return platform_.makeMenu(""); }

}  // namespace vobbin
