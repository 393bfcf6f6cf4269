// Messages of the chat page.
#include "app/any_page_messages.h"
#include "app/chat_window.h"

namespace vobbin {

MessageTable ChatWindow::messages() {
  MessageTable table = {
      // Page boot, sign-in, history, the chat turn and the window commands: ChatWindow.
      {"chatReady", {}},
      {"chatActivate", {}},
      {"chatClear", {}},
      {"chatOpenSettings", {}},
      {"chatOpenReminders", {}},
      {"chatAppendLocalTurn", {}},
      {"chatClose", {}},
      {"chatAskedNickname", {}},
      {"chatSend", {}},
  };
  neighbours_->anyPage.addTo(table, PageKind::Chat);
  return table;
}

}  // namespace vobbin
