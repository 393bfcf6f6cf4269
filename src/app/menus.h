// The status item with its menu and the application's main menu.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/platform.h"

namespace vobbin {

class ChatWindow;
class PetRoaming;
class SettingsWindow;
class Visibility;

class HostMenus : public std::enable_shared_from_this<HostMenus> {
 public:
  struct Neighbours {
    Visibility& visibility;
    SettingsWindow& settings;
    ChatWindow& chat;
    PetRoaming& roaming;
    std::function<void()> quit;
  };
  explicit HostMenus(platform::Platform& platform) : platform_(platform) {}
  void connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

  // Launch: the status item titled "Vobbin·视频" with the status menu, then the
  // main menu (a copy of the status menu, "编辑" and "窗口").
  void install();
  // The roaming switch changed: retitles the status menu's roaming item (the
  // main menu's copy keeps its title).
  void showRoamEnabled(bool enabled);

  // The titles of the roaming item.
  static const char* roamTitle(bool enabled);

 private:
  Neighbours& n() { return *neighbours_; }
  std::shared_ptr<platform::Menu> buildStatusMenu();
  // A copy of the status menu, the edit menu and the window menu.
  std::shared_ptr<platform::Menu> buildMainMenu();
  // The fourteen entries; returns the roaming item.
  std::shared_ptr<platform::MenuItem> fillStatusMenu(platform::Menu& menu);

  platform::Platform& platform_;
  std::optional<Neighbours> neighbours_;
  std::shared_ptr<platform::StatusItem> statusItem_;
  std::shared_ptr<platform::Menu> statusMenu_;
  // The status-menu item of the roaming switch.
  std::shared_ptr<platform::MenuItem> roamMenuItem_;
};

}  // namespace vobbin
