#include "app/settings_window.h"

#include "app/chat_window.h"
#include "app/pet_page.h"
#include "app/visibility.h"

namespace vobbin {

SettingsWindow::SettingsWindow(platform::Platform& platform, LazyServices& services, WebHosting& web)
    : platform_(platform), services_(services), web_(web) {}

void SettingsWindow::connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

std::string SettingsWindow::chooseTab(const std::string& tab) {
  if (updateLocked()) return "home";
  if (!services_.devModeEnabled() && (tab == "words" || tab == "chat" || tab == "preview")) return "home";
  return tab;
}

void SettingsWindow::showSettingsTab(const std::string& requested) {
  std::string tab = chooseTab(requested);
  auto& application = platform_.application();
  if (!settingsWindow_) {
    // The page's ready message sends the state and selects the tab.
    pendingSettingsTab_ = tab;
    makeWindow();
    settingsWindow_->makeKeyAndOrderFront();
    application.activateIgnoringOtherApps();
    return;
  }
  if (settingsWindow_->isMiniaturized()) settingsWindow_->deminiaturize();
  settingsWindow_->makeKeyAndOrderFront();
  application.activateIgnoringOtherApps();
  sendSettings(Json{{"type", "devMode"}, {"enabled", services_.devModeEnabled()}});
  sendSettings(Json{{"type", "state"}, {"payload", n().page.latestStatus()}});
  pushHomeChatState();
  sendSettings(Json{{"type", "updateState"}, {"payload", updater().statePayload()}});
  if (!settingsReady_) {
    // Still loading (or reloading after a crash): the ready message selects it.
    pendingSettingsTab_ = tab;
    return;
  }
  sendSettings(Json{{"type", "selectTab"}, {"tab", tab}});
  if (tab == "home") sendSettings(Json{{"type", "homeFocus"}});
}

void SettingsWindow::makeWindow() {
  platform::WindowOptions options;
  options.style = platform::WindowStyle::Titled;
  options.contentRect = Rect{0, 0, 660, 620};
  options.title = "Vobbin";
  options.minSize = Size{540, 500};
  settingsWindow_ = platform_.makeWindow(options);
  makePage();
  settingsWindow_->setContentView(bridge_->view());
  std::weak_ptr<SettingsWindow> weak = weak_from_this();
  settingsWindow_->setWillCloseHandler([weak] {
    if (auto self = weak.lock()) self->windowWillClose();
  });
  settingsWindow_->center();
}

void SettingsWindow::pushHomeChatState() {
  if (bridge_) sendSettings(Json{{"type", "homeChatState"}, {"payload", n().chat.chatStatePayload()}});
}

void SettingsWindow::windowWillClose() {
  if (!services_.devModeEnabled()) n().page.sendPet(Json{{"type", "debug"}, {"stop", true}});
  n().page.sendPet(Json{{"type", "previewScale"}, {"reset", true}});
  if (updateLocked()) {
    // After the close has finished.
    std::weak_ptr<SettingsWindow> weak = weak_from_this();
    platform_.dispatch().main().post([weak] {
      if (auto self = weak.lock()) self->n().quit();
    });
  }
}

void SettingsWindow::onStateChange(const Json& payload) {
  sendSettings(Json{{"type", "updateState"}, {"payload", payload}});
}

void SettingsWindow::onMandatoryRequired() {
  if (!services_.devModeEnabled()) {
    updateRequired_ = true;
    n().visibility.hidePet();
  }
  showSettingsTab("home");
  sendSettings(Json{{"type", "updateState"}, {"payload", updater().statePayload()}});
}

void SettingsWindow::onRequestTerminate() { n().quit(); }

void SettingsWindow::showHome() { showSettingsTab("home"); }

void SettingsWindow::showSettings() { showSettingsTab(updateLocked() ? "home" : "routine"); }

bool SettingsWindow::updateLocked() { return updateRequired_ && !services_.devModeEnabled(); }

void SettingsWindow::checkForUpdate(bool manual) {
  updater().check(services_.chatClient().cloudSessionToken(), manual);
}

UpdateService& SettingsWindow::updater() {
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
  if (bridge_) return;
  std::weak_ptr<SettingsWindow> weak = weak_from_this();
  bridge_ = web_.makePage(PageKind::Settings, web_.configuration(), Rect{0, 0, 660, 620}, messages(), [weak] {
    if (auto self = weak.lock()) self->webViewWebContentProcessDidTerminate();
  });
  web_.load(*bridge_->view(), pageResource(PageKind::Settings));
}

void SettingsWindow::webViewWebContentProcessDidTerminate() {
  settingsReady_ = false;
  homePageGeneration_ += 1;
  settingsTestGeneration_ += 1;
  web_.load(*bridge_->view(), pageResource(PageKind::Settings));
}

}  // namespace vobbin
