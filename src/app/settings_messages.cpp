// Messages of the settings page.
#include "app/any_page_messages.h"
#include "app/chat_window.h"
#include "app/pet_page.h"
#include "app/settings_window.h"
#include "app/visibility.h"

namespace vobbin {

namespace {

// Both bounds are inclusive: 0.75 and 1.5 are accepted, 1.51 is not.
constexpr double kMinPreviewScale = 0.75;
constexpr double kMaxPreviewScale = 1.5;
// The secret-store item's name, as the chat settings' snapshot names it.
constexpr const char* kDefaultKeychainService = "vobbin-evolink";

// Tabs that `handleSettingsReady` does not select outside developer mode.
bool isDeveloperTab(const std::string& tab) { return tab == "words" || tab == "chat" || tab == "preview"; }

}  // namespace

// Binds each message name to a handler through a weak pointer. The window owns the bridge that
// receives this table, so a strong pointer here would form a cycle and neither would be freed.
// `weak_from_this` also means the window must already be held by a shared pointer.
MessageTable SettingsWindow::messages() {
  std::weak_ptr<SettingsWindow> self = weak_from_this();
  MessageTable table = {
      {"settingsReady", handlerOf(self, &SettingsWindow::handleSettingsReady)},
      {"checkUpdate", handlerOf(self, &SettingsWindow::handleCheckUpdate)},
      {"startUpdateInstall", handlerOf(self, &SettingsWindow::handleStartUpdateInstall)},
      {"openUpdateBrowser", handlerOf(self, &SettingsWindow::handleOpenUpdateBrowser)},
      {"quitForUpdate", handlerOf(self, &SettingsWindow::handleQuitForUpdate)},
      {"homeShowPet", handlerOf(self, &SettingsWindow::handleHomeShowPet)},
      {"homeHidePet", handlerOf(self, &SettingsWindow::handleHomeHidePet)},
      {"homeOpenDemo", handlerOf(self, &SettingsWindow::handleHomeOpenDemo)},
      {"homeOpenChat", handlerOf(self, &SettingsWindow::handleHomeOpenChat)},
      {"homeActivate", handlerOf(self, &SettingsWindow::handleHomeActivate)},
      {"reminderPreviewBubble", handlerOf(self, &SettingsWindow::handleReminderPreviewBubble)},
      {"applySettings", handlerOf(self, &SettingsWindow::handleApplySettings)},
      {"previewScale", handlerOf(self, &SettingsWindow::handlePreviewScale)},
      {"debug", handlerOf(self, &SettingsWindow::handlePetPreview)},
      {"previewAction", handlerOf(self, &SettingsWindow::handlePetPreview)},
      {"importSettings", handlerOf(self, &SettingsWindow::handleImportSettings)},
      {"exportSettings", handlerOf(self, &SettingsWindow::handleExportSettings)},
      {"saveChatConfig", handlerOf(self, &SettingsWindow::handleSaveChatConfig)},
      {"clearChatKey", handlerOf(self, &SettingsWindow::handleClearChatKey)},
      {"testChatConfig", handlerOf(self, &SettingsWindow::handleTestChatConfig)},
  };
  // Needs `connect` to have run, since the neighbours are dereferenced here.
  neighbours_->anyPage.addTo(table, PageKind::Settings);
  return table;
}

// Runs on each load of the page, which starts with nothing, so the state it shows is sent again in
// full. The tab is chosen last, once the data behind the tabs has been posted.
void SettingsWindow::handleSettingsReady(const Json&) {
  settingsReady_ = true;
  homePageGeneration_ += 1;  // an activation answer owed to the previous load is dropped
  const bool devMode = services_.devModeEnabled();
  sendSettings(Json{{"type", "devMode"}, {"enabled", devMode}});
  sendSettings(Json{{"type", "state"}, {"payload", n().page.latestStatus()}});
  sendSettings(Json{{"type", "remindersState"}, {"items", n().store.loadReminders()}});
  pushHomeChatState();
  sendSettings(Json{{"type", "updateState"}, {"payload", updater().statePayload()}});
  if (devMode) sendSettings(Json{{"type", "chatConfig"}, {"payload", services_.chatClient().statusDictionary()}});

  // The update lock beats a requested tab: with "chat" pending and the lock on, the page opens on
  // "home". No request, or an empty one, also gives "home". The request is used up here, so a
  // later reload does not jump back to it.
  std::string tab = updateLocked() ? "home" : pendingSettingsTab_.value_or("");
  if (tab.empty()) tab = "home";
  pendingSettingsTab_.reset();
  // With "words" pending outside developer mode no `selectTab` is sent, and the page stays on the
  // tab it shows by itself.
  if (devMode || !isDeveloperTab(tab)) {
    sendSettings(Json{{"type", "selectTab"}, {"tab", tab}});
    if (tab == "home") sendSettings(Json{{"type", "homeFocus"}});
  }
  // The state sent above is what `latestStatus` held at this moment; this asks the pet page for
  // its current one.
  n().page.sendPet(Json{{"type", "getStatus"}});
}

void SettingsWindow::handleCheckUpdate(const Json& body) {
  // A message without a readable `manual` counts as a check the user asked for.
  checkForUpdate(readBool(body, "manual").value_or(true));
}

void SettingsWindow::handleStartUpdateInstall(const Json&) {
  // The token is read at the moment of installing, so a sign-in or sign-out since the last check
  // is taken into account.
  updater().startInstall(services_.chatClient().cloudSessionToken());
}

void SettingsWindow::handleOpenUpdateBrowser(const Json&) { updater().openDownloadInBrowser(); }

void SettingsWindow::handleQuitForUpdate(const Json&) { n().quit(); }

void SettingsWindow::handleHomeShowPet(const Json&) { n().visibility.showPet(); }

void SettingsWindow::handleHomeHidePet(const Json&) { n().visibility.hidePet(); }

void SettingsWindow::handleHomeOpenDemo(const Json&) { n().visibility.openDemo(); }

void SettingsWindow::handleHomeOpenChat(const Json&) {
  n().visibility.showPet();
  n().chat.openChat();
}

// Ties the answer to the page load that asked. If the request leaves at generation 3 and the page
// reloads, the counter becomes 4 and the answer is dropped instead of reaching a page that never
// asked.
void SettingsWindow::handleHomeActivate(const Json& body) {
  auto code = readString(body, "code");
  if (!code) return;
  const int64_t generation = homePageGeneration_;
  std::weak_ptr<SettingsWindow> weak = weak_from_this();
  signIn(
      *code,
      [weak, generation] {
        auto self = weak.lock();
        return self && self->homePageGeneration_ == generation;
      },
      [weak](const Json& result) {
        if (auto self = weak.lock()) self->sendSettings(Json{{"type", "homeActivateResult"}, {"payload", result}});
      });
}

// Shared sign-in path: `current` decides whether the asker still wants the answer, `deliver` hands
// it over. `current` is asked when the answer arrives, not when the request starts, and a false
// result skips everything after it, the presence report and the update check included.
void SettingsWindow::signIn(const std::string& code, std::function<bool()> current,
                            std::function<void(const Json&)> deliver) {
  std::weak_ptr<SettingsWindow> weak = weak_from_this();
  services_.chatClient().activateCloudAccount(code, [weak, current, deliver](Json result) {
    auto self = weak.lock();
    if (!self || !current()) return;
    // The chat page is refreshed after a failed sign-in too, before the asker gets its answer.
    self->n().chat.pushChatState();
    deliver(result);
    // A missing or non-boolean `ok` counts as failure. The asker has its answer by now; what
    // follows needs the new session.
    if (readBool(result, "ok") != std::optional<bool>(true)) return;
    self->n().visibility.presenceAfterSignIn();
    self->checkForUpdate(false);
  });
}

void SettingsWindow::handleReminderPreviewBubble(const Json& body) {
  auto item = readObject(body, "item");
  if (!item) return;
  // A bubble needs a visible pet, so a hidden one is brought back before the preview is sent.
  if (n().visibility.hidden()) n().visibility.showPet();
  n().page.sendPet(Json{{"type", "reminderPreview"}, {"item", *item}});
}

void SettingsWindow::handleApplySettings(const Json& body) {
  auto payload = readObject(body, "payload");
  if (!payload) return;
  n().page.sendPet(Json{{"type", "applySettings"}, {"payload", *payload}});
}

void SettingsWindow::handlePreviewScale(const Json& body) {
  // A reset wins over any `scale` in the same message and leaves a hidden pet hidden, as there is
  // nothing to look at.
  if (readBool(body, "reset") == std::optional<bool>(true)) {
    n().page.sendPet(Json{{"type", "previewScale"}, {"reset", true}});
    return;
  }
  // A value out of range is dropped, not clamped: 2.0 changes nothing rather than becoming 1.5.
  // The check comes before `showPet`, so a refused value does not bring the pet back either.
  auto scale = readNumber(body, "scale");
  // The comparisons are false for NaN.
  if (!scale || !(*scale >= kMinPreviewScale && *scale <= kMaxPreviewScale)) return;
  if (n().visibility.hidden()) n().visibility.showPet();
  n().page.sendPet(Json{{"type", "previewScale"}, {"scale", *scale}});
}

// Serves both "debug" and "previewAction". The body is forwarded whole, with its own `type`, so
// the pet page can tell the two apart. Outside developer mode it works just in a self-test launch.
void SettingsWindow::handlePetPreview(const Json& body) {
  if (!services_.devModeEnabled() && !services_.isSelfTestLaunch()) return;
  n().visibility.showPet();
  n().page.sendPet(body);
}

void SettingsWindow::handleImportSettings(const Json&) { importSettings(); }

void SettingsWindow::handleExportSettings(const Json&) { exportSettings(); }

// ---- Developer chat settings ----

void SettingsWindow::sendChatConfigFailure(const Error& error) {
  sendSettings(Json{{"type", "chatConfigResult"}, {"ok", false}, {"error", error.description}});
}

void SettingsWindow::handleSaveChatConfig(const Json& body) {
  if (!services_.devModeEnabled()) return;
  auto payload = readObject(body, "payload");
  if (!payload) return;
  auto& chat = services_.chatClient();
  if (Status saved = chat.saveConfig(*payload); saved.ok()) {
    // The answer carries a fresh snapshot, taken after the save, so the page shows what is now
    // stored rather than what it sent.
    sendSettings(Json{{"type", "chatConfigResult"},
                      {"ok", true},
                      {"message", "AI 聊天设置已保存。"},
                      {"config", chat.statusDictionary()}});
  } else {
    sendChatConfigFailure(saved.error());
  }
  // Reached after success and failure alike, so the chat page matches the client's state in both
  // cases.
  n().chat.pushChatState();
}

void SettingsWindow::handleClearChatKey(const Json&) {
  if (!services_.devModeEnabled()) return;
  auto& chat = services_.chatClient();
  if (Status cleared = chat.clearApiKey(); !cleared.ok()) {
    sendChatConfigFailure(cleared.error());
    return;
  }
  // Taken after the clearing, so `keySource` names the key that remains in use, if any. With
  // "keychain" there the message says that chat goes on with that key; otherwise it just confirms
  // the removal.
  Json status = chat.statusDictionary();
  std::string message = "已清除本机保存的 EvoLink API Key。";
  if (readString(status, "keySource") == std::optional<std::string>("keychain")) {
    message = "已清除本机覆盖 Key，当前将继续使用 Mac 钥匙串（" +
              readString(status, "keychainService").value_or(kDefaultKeychainService) + "）。";
  }
  sendSettings(Json{{"type", "chatConfigResult"}, {"ok", true}, {"message", message}, {"config", status}});
  n().chat.pushChatState();
}

void SettingsWindow::handleTestChatConfig(const Json& body) {
  if (!services_.devModeEnabled()) return;
  auto payload = readObject(body, "payload");
  if (!payload) return;
  // Each test outdates the one before. With tests 1 and 2 started in quick succession, the answer
  // to 1 finds the counter at 2 and is dropped, whichever arrives first. A reload after the
  // content process died raises the counter as well.
  settingsTestGeneration_ += 1;
  const int64_t generation = settingsTestGeneration_;
  std::weak_ptr<SettingsWindow> weak = weak_from_this();
  services_.chatClient().testConnection(readString(*payload, "apiKey"), readString(*payload, "baseUrl"),
                                        readString(*payload, "model"), readBool(*payload, "thinkingDisabled"),
                                        [weak, generation](Json result) {
                                          auto self = weak.lock();
                                          if (!self || self->settingsTestGeneration_ != generation) return;
                                          // Setting a key needs an object, so any other result
                                          // becomes an empty one, and the page still gets an
                                          // answer to its test.
                                          if (!result.is_object()) result = Json::object();
                                          result.erase("reasoningContent");
                                          // Set last, so it replaces any `type` the client's
                                          // result brought along.
                                          result["type"] = "chatTestResult";
                                          self->sendSettings(result);
                                        });
}

}  // namespace vobbin
