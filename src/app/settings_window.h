// The settings window: the settings page in an ordinary window, raised and
// pointed at a tab, its page's messages, configuration import and export,
// and the hand-off to the updater with the mandatory-update gate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/lazy_services.h"
#include "app/local_store.h"
#include "app/page_bridge.h"
#include "app/web_hosting.h"

namespace vobbin {

class AnyPageMessages;
class ChatWindow;
class PetPage;
class Visibility;

class SettingsWindow : public std::enable_shared_from_this<SettingsWindow> {
 public:
  struct Neighbours {
    AnyPageMessages& anyPage;
    PetPage& page;
    Visibility& visibility;
    ChatWindow& chat;
    LocalStore& store;
    // Reports the day's visible time and terminates.
    std::function<void()> quit;
  };
  SettingsWindow(platform::Platform& platform, LazyServices& services, WebHosting& web);
  void connect(const Neighbours& neighbours);

  // Opens or raises the window on a tab ("home", "routine", "reminders", ...).
  void showSettingsTab(const std::string& tab);
  // The tab a request ends on: "home" under the update lock, and in place of
  // the developer tabs outside developer mode.
  std::string chooseTab(const std::string& tab);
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
  // A mandatory update locks the application outside developer mode.
  bool updateLocked();
  bool updateRequired() const { return updateRequired_; }

  // Configuration import and export through the open and save panels.
  void importSettings();
  void exportSettings();

  // A cloud sign-in with an invite code from either page. Its answer is
  // dropped once `current` says the page was loaded again; otherwise the
  // chat state goes out, `deliver` hands the answer to the page and, when it
  // succeeded, today's visible time is reported afresh and updates are
  // looked for.
  void signIn(const std::string& code, std::function<bool()> current, std::function<void(const Json&)> deliver);

  // The settings page's web view with its bridge, loaded (once).
  void makePage();
  // The page's bridge; none before the page was made.
  const std::shared_ptr<PageBridge>& bridge() const { return bridge_; }
  // The settings page's content process died: the page loads again.
  void webViewWebContentProcessDidTerminate();

  // None before the window was first shown.
  const std::shared_ptr<platform::Window>& window() const { return settingsWindow_; }
  const std::optional<std::string>& pendingSettingsTab() const { return pendingSettingsTab_; }
  bool settingsReady() const { return settingsReady_; }
  int64_t homePageGeneration() const { return homePageGeneration_; }
  int64_t settingsTestGeneration() const { return settingsTestGeneration_; }
  // For tests: what the page's ready message will set.
  void setReadyForTesting() { settingsReady_ = true; }
  // For tests: what a tab asked for before the page was ready and a
  // mandatory update will set.
  void setPendingStateForTesting(std::optional<std::string> pendingTab, bool updateRequired) {
    pendingSettingsTab_ = std::move(pendingTab);
    updateRequired_ = updateRequired;
  }

 private:
  const Neighbours& n() const { return *neighbours_; }
  MessageTable messages();
  UpdateService& updater();
  void makeWindow();

  // ---- The settings page's messages (settings_messages.cpp) ----
  void handleSettingsReady(const Json& body);
  void handleCheckUpdate(const Json& body);
  void handleStartUpdateInstall(const Json& body);
  void handleOpenUpdateBrowser(const Json& body);
  void handleQuitForUpdate(const Json& body);
  void handleHomeShowPet(const Json& body);
  void handleHomeHidePet(const Json& body);
  void handleHomeOpenDemo(const Json& body);
  void handleHomeOpenChat(const Json& body);
  void handleHomeActivate(const Json& body);
  void handleReminderPreviewBubble(const Json& body);
  void handleApplySettings(const Json& body);
  void handlePreviewScale(const Json& body);
  // `debug` and `previewAction`: developer mode or a self-test only.
  void handlePetPreview(const Json& body);
  void handleImportSettings(const Json& body);
  void handleExportSettings(const Json& body);
  void handleSaveChatConfig(const Json& body);
  void handleClearChatKey(const Json& body);
  void handleTestChatConfig(const Json& body);
  // {type: "chatConfigResult", ok: false, error: the failure's text}.
  void sendChatConfigFailure(const Error& error);

  platform::Platform& platform_;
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
  // An open or save dialog of the import or export is shown.
  bool transferDialogShown_ = false;
};

}  // namespace vobbin
