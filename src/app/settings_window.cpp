/*
 * Creates the settings page and the updater on first use and passes messages between them and the
 * window. Both receive callbacks that hold the window weakly, so a late one does nothing once the
 * window is gone. `connect` must come before `makePage`, whose message table uses the neighbours,
 * and messages sent before the page exists are dropped.
 */
#include "app/settings_window.h"

namespace vobbin {

SettingsWindow::SettingsWindow(platform::Platform& platform, LazyServices& services, WebHosting& web)
    : platform_(platform), services_(services), web_(web) {}

void SettingsWindow::connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

// Waiting for the settings window: the pages stay as they are.
void SettingsWindow::showSettingsTab(const std::string&) {}
void SettingsWindow::pushHomeChatState() {}
void SettingsWindow::windowWillClose() {}
void SettingsWindow::onStateChange(const Json&) {}
void SettingsWindow::onMandatoryRequired() {}
void SettingsWindow::onRequestTerminate() {}

void SettingsWindow::showHome() { showSettingsTab("home"); }

void SettingsWindow::showSettings() { showSettingsTab(updateLocked() ? "home" : "routine"); }

bool SettingsWindow::updateLocked() { return updateRequired_ && !services_.devModeEnabled(); }

void SettingsWindow::checkForUpdate(bool manual) {
  updater().check(services_.chatClient().cloudSessionToken(), manual);
}

UpdateService& SettingsWindow::updater() {
  // Made on first use because `weak_from_this` yields an empty pointer inside the constructor,
  // which would leave all three callbacks dead.
  if (!updater_) {
    std::weak_ptr<SettingsWindow> weak = weak_from_this();
    UpdateCallbacks callbacks;
    callbacks.onStateChange = [weak](const Json& payload) {
      if (auto self = weak.lock()) self->onStateChange(payload);
    };
    callbacks.onMandatoryRequired = [weak] {
      if (auto self = weak.lock()) self->onMandatoryRequired();
    };
    callbacks.onRequestTerminate = [weak] {
      if (auto self = weak.lock()) self->onRequestTerminate();
    };
    updater_ = services_.makeUpdater(std::move(callbacks));
  }
  return *updater_;
}

void SettingsWindow::sendSettings(const Json& payload) {
  if (bridge_) bridge_->post(payload);
}

void SettingsWindow::makePage() {
  // A second call keeps the existing page and its state.
  if (bridge_) return;
  std::weak_ptr<SettingsWindow> weak = weak_from_this();
  bridge_ = web_.makePage(PageKind::Settings, web_.configuration(), Rect{0, 0, 660, 620}, messages(), [weak] {
    if (auto self = weak.lock()) self->webViewWebContentProcessDidTerminate();
  });
  web_.load(*bridge_->view(), pageResource(PageKind::Settings));
}

// The view and bridge survive, so the page is just loaded again. Raising both counters drops the
// activation and test answers the dead page was waiting for; `settingsReady_` stays false until
// the new load reports.
void SettingsWindow::webViewWebContentProcessDidTerminate() {
  settingsReady_ = false;
  homePageGeneration_ += 1;
  settingsTestGeneration_ += 1;
  web_.load(*bridge_->view(), pageResource(PageKind::Settings));
}

}  // namespace vobbin
