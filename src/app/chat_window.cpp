/*
 * Makes the chat page's bridge and web view, loads the page and passes payloads to it. sendChat
 * drops a payload while there is no bridge, so makePage has to come first.
 */
#include "app/chat_window.h"

namespace vobbin {

ChatWindow::ChatWindow(WebHosting& web) : web_(web) {}

void ChatWindow::connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

// Waiting for the chat window: nothing opens.
void ChatWindow::openChat() {}
void ChatWindow::closeChatWindow() {}
void ChatWindow::positionChatWindow(platform::Window&) {}
void ChatWindow::syncChatWindow() {}
Json ChatWindow::chatStatePayload() { return Json::object(); }
void ChatWindow::pushChatState() {}
void ChatWindow::refreshChatHistory(bool) {}
void ChatWindow::recheckHistorySoon() {}
SleepWindow ChatWindow::currentSleepWindow() const { return {}; }

void ChatWindow::sendChat(const Json& payload) {
  if (bridge_) bridge_->post(payload);
}

void ChatWindow::makePage() {
  // A second call keeps the existing bridge and does not load the page again.
  if (bridge_) return;
  std::weak_ptr<ChatWindow> weak = weak_from_this();
  auto config = web_.configuration();
  config.drawsBackground = false;
  bridge_ = web_.makePage(PageKind::Chat, std::move(config), Rect{0, 0, 366, 475}, messages(), [weak] {
    if (auto self = weak.lock()) self->webViewWebContentProcessDidTerminate();
  });
  web_.load(*bridge_->view(), pageResource(PageKind::Chat));
}

void ChatWindow::webViewWebContentProcessDidTerminate() {
  // Raised before the reload, so answers meant for the dead page no longer match. handleChatReady
  // raises it once more when the new page reports in.
  chatPageGeneration_ += 1;
  web_.load(*bridge_->view(), pageResource(PageKind::Chat));
}

}  // namespace vobbin
