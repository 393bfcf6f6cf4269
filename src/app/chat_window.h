// The chat window: the chat page as a speech bubble beside the cat, a child
// of the pet panel; where it sits, opening and closing, the chat state it
// shares with the settings page, the history and its page's messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/page_bridge.h"
#include "app/web_hosting.h"

namespace vobbin {

class AnyPageMessages;

// When the cat sleeps and wakes, milliseconds since 1970 (0 when unknown).
struct SleepWindow {
  int64_t wakeAtMs = 0;
  int64_t sleepAtMs = 0;
};

class ChatWindow : public std::enable_shared_from_this<ChatWindow> {
 public:
  struct Neighbours {
    AnyPageMessages& anyPage;
  };
  explicit ChatWindow(WebHosting& web);
  void connect(const Neighbours& neighbours);

  // Opens or raises the chat window beside the pet.
  void openChat();
  // Detaches and hides it; it is kept for the next opening.
  void closeChatWindow();
  // Places the window beside the pet, on the side with room.
  void positionChatWindow(platform::Window& window);
  // Places the window again when it is shown.
  void syncChatWindow();
  Json chatStatePayload();
  // Sends the chat state to the chat page and the settings page.
  void pushChatState();
  void refreshChatHistory(bool forceRefresh);
  // The cloud still answers a message left overnight: the history is fetched
  // again (forced) in 3 s, in the window's one pending re-check, so a newer
  // request replaces an older one and the re-checks never multiply.
  void recheckHistorySoon();
  SleepWindow currentSleepWindow() const;
  // Sends one message to the chat page (nothing before it was made).
  void sendChat(const Json& payload);

  // The chat page's web view with its bridge, loaded (once).
  void makePage();
  // The page's bridge; none before the page was made.
  const std::shared_ptr<PageBridge>& bridge() const { return bridge_; }
  // The chat page's content process died: the page loads again.
  void webViewWebContentProcessDidTerminate();

  int64_t chatPageGeneration() const { return chatPageGeneration_; }

 private:
  MessageTable messages();

  WebHosting& web_;
  std::optional<Neighbours> neighbours_;

  std::shared_ptr<platform::Window> chatWindow_;
  std::shared_ptr<PageBridge> bridge_;
  std::string chatTailSide_ = "right";
  int64_t chatPageGeneration_ = 0;
};

}  // namespace vobbin
