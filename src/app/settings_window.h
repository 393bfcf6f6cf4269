// The settings window: the settings page in an ordinary window, raised and
// pointed at a tab, its page's messages, configuration import and export,
// and the hand-off to the updater with the mandatory-update gate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/lazy_services.h"
#include "app/page_bridge.h"
#include "app/web_hosting.h"

namespace vobbin {

class AnyPageMessages;

class SettingsWindow : public std::enable_shared_from_this<SettingsWindow> {
 public:
  struct Neighbours {
    AnyPageMessages& anyPage;
  };
  SettingsWindow(LazyServices& services, WebHosting& web);
  void connect(const Neighbours& neighbours);

  // Opens or raises the window on a tab ("home", "routine", "reminders", ...).
  void showSettingsTab(const std::string& tab);
  void showHome();
  // "routine", or "home" while a mandatory update is pending outside developer mode.
  void showSettings();
  void pushHomeChatState();
  // The settings window is closing.
  void windowWillClose();
  void checkForUpdate(bool manual);
  // Sends one message to the settings page (nothing before it was made).
  void sendSettings(const Json& payload);

  // The updater's callbacks.
  void onStateChange(const Json& payload);
  void onMandatoryRequired();
  void onRequestTerminate();

  // Configuration import and export through the open and save panels.
  void importSettings();
  void exportSettings();

  // The settings page's web view with its bridge, loaded (once).
  void makePage();
  // The page's bridge; none before the page was made.
  const std::shared_ptr<PageBridge>& bridge() const { return bridge_; }
  // The settings page's content process died: the page loads again.
  void webViewWebContentProcessDidTerminate();

  // A mandatory update locks the application outside developer mode.
  bool updateLocked();
  bool settingsReady() const { return settingsReady_; }
  int64_t homePageGeneration() const { return homePageGeneration_; }
  int64_t settingsTestGeneration() const { return settingsTestGeneration_; }
  // For tests: what the page's ready message will set.
  void setReadyForTesting() { settingsReady_ = true; }

 private:
  MessageTable messages();
  UpdateService& updater();

  LazyServices& services_;
  WebHosting& web_;
  std::optional<Neighbours> neighbours_;

  std::shared_ptr<platform::Window> settingsWindow_;
  std::shared_ptr<PageBridge> bridge_;
  std::optional<std::string> pendingSettingsTab_;
  bool settingsReady_ = false;
  int64_t homePageGeneration_ = 0;
  int64_t settingsTestGeneration_ = 0;
  bool updateRequired_ = false;
  std::unique_ptr<UpdateService> updater_;
};

}  // namespace vobbin
