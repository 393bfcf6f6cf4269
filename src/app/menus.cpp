#include "app/menus.h"

#include "app/chat_window.h"
#include "app/pet_roaming.h"
#include "app/settings_window.h"
#include "app/visibility.h"

namespace vobbin {

namespace {
using platform::kCommand;
using platform::kShift;
}  // namespace

const char* HostMenus::roamTitle(bool enabled) { return enabled ? "关闭自主活动" : "开启自主活动"; }

void HostMenus::install() {
  statusItem_ = platform_.makeStatusItem();
  if (statusItem_) statusItem_->setTitle("Vobbin·视频");
  statusMenu_ = buildStatusMenu();
  if (statusItem_) statusItem_->setMenu(statusMenu_);
  platform_.application().setMainMenu(buildMainMenu());
}

void HostMenus::showRoamEnabled(bool enabled) {
  if (roamMenuItem_) roamMenuItem_->setTitle(roamTitle(enabled));
}

std::shared_ptr<platform::Menu> HostMenus::buildStatusMenu() {
  auto menu = platform_.makeMenu("");
  roamMenuItem_ = fillStatusMenu(*menu);
  return menu;
}

std::shared_ptr<platform::MenuItem> HostMenus::fillStatusMenu(platform::Menu& menu) {
  std::weak_ptr<HostMenus> weak = weak_from_this();
  // Each item reaches its component through the menus, held weakly.
  auto command = [weak](void (*run)(Neighbours&)) {
    return [weak, run] {
      if (auto self = weak.lock()) run(self->n());
    };
  };
  menu.addItem("打开Vobbin主页…", "", 0, command([](Neighbours& n) { n.settings.showHome(); }));
  menu.addItem("检查更新…", "", 0, command([](Neighbours& n) { n.visibility.checkForUpdatesMenu(); }));
  menu.addSeparator();
  auto roam = menu.addItem(roamTitle(n().roaming.roamPlanner().enabled()), "", 0,
                           command([](Neighbours& n) { n.roaming.toggleRoam(); }));
  menu.addItem("让Vobbin现在活动一次", "", 0, command([](Neighbours& n) { n.roaming.roamNow(); }));
  menu.addItem("互动动作…", "", 0, command([](Neighbours& n) { n.visibility.openDemo(); }));
  menu.addItem("和Vobbin聊天…", "", 0, command([](Neighbours& n) { n.chat.openChat(); }));
  menu.addSeparator();
  menu.addItem("显示Vobbin视频动作版", "", 0, command([](Neighbours& n) { n.visibility.showPet(); }));
  menu.addItem("隐藏Vobbin视频动作版", "", 0, command([](Neighbours& n) { n.visibility.hidePet(); }));
  menu.addItem("设置…", "", 0, command([](Neighbours& n) { n.settings.showSettings(); }));
  menu.addItem("今天不再提醒", "", 0, command([](Neighbours& n) { n.visibility.quietToday(); }));
  menu.addItem("恢复提醒", "", 0, command([](Neighbours& n) { n.visibility.unmute(); }));
  menu.addItem("退出Vobbin视频动作版", "q", kCommand, command([](Neighbours& n) { n.quit(); }));
  return roam;
}

std::shared_ptr<platform::Menu> HostMenus::buildMainMenu() {
  auto main = platform_.makeMenu("");

  // A separate copy: retitling the status menu's roaming item leaves it alone.
  auto copy = platform_.makeMenu("");
  (void)fillStatusMenu(*copy);
  main->addSubmenu("", copy);

  // Items without an action go to the focused window's web view.
  auto edit = platform_.makeMenu("编辑");
  edit->addItem("撤销", "z", kCommand, {}, "undo:");
  edit->addItem("重做", "Z", kCommand | kShift, {}, "redo:");
  edit->addSeparator();
  edit->addItem("剪切", "x", kCommand, {}, "cut:");
  edit->addItem("拷贝", "c", kCommand, {}, "copy:");
  edit->addItem("粘贴", "v", kCommand, {}, "paste:");
  edit->addItem("全选", "a", kCommand, {}, "selectAll:");
  main->addSubmenu("", edit);

  auto window = platform_.makeMenu("窗口");
  window->addItem("关闭窗口", "w", kCommand, {}, "performClose:");
  window->addItem("最小化", "m", kCommand, {}, "performMiniaturize:");
  main->addSubmenu("", window);
  return main;
}

}  // namespace vobbin
