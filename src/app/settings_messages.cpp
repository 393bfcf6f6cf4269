// Messages of the settings page.
#include "app/any_page_messages.h"
#include "app/settings_window.h"

namespace vobbin {

MessageTable SettingsWindow::messages() {
  MessageTable table = {
      // Page boot, update checks and installs, the pet and chat commands,
      // sign-in, previews, import and export, chat settings: SettingsWindow.
      {"settingsReady", {}},
      {"checkUpdate", {}},
      {"startUpdateInstall", {}},
      {"openUpdateBrowser", {}},
      {"quitForUpdate", {}},
      {"homeShowPet", {}},
      {"homeHidePet", {}},
      {"homeOpenDemo", {}},
      {"homeOpenChat", {}},
      {"homeActivate", {}},
      {"reminderPreviewBubble", {}},
      {"applySettings", {}},
      {"previewScale", {}},
      {"debug", {}},
      {"previewAction", {}},
      {"importSettings", {}},
      {"exportSettings", {}},
      {"saveChatConfig", {}},
      {"clearChatKey", {}},
      {"testChatConfig", {}},
  };
  neighbours_->anyPage.addTo(table, PageKind::Settings);
  return table;
}

}  // namespace vobbin
