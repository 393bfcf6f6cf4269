// The chat window: the chat page as a speech bubble beside the cat, a child
// of the pet panel; where it sits, opening and closing, the chat state it
// shares with the settings page, the history and its page's messages.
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
class PetPage;
class PetPanel;
class SettingsWindow;
class Visibility;

// When the cat sleeps and wakes, milliseconds since 1970 (0 when unknown).
struct SleepWindow {
  int64_t wakeAtMs = 0;
  int64_t sleepAtMs = 0;
  bool operator==(const SleepWindow&) const = default;
};

// A status member as milliseconds: a number truncated toward zero; 0 when
// absent, not a number, not finite or beyond 64 bits.
int64_t millisecondsMember(const Json& status, const char* key);

class ChatWindow : public std::enable_shared_from_this<ChatWindow> {
 public:
  struct Neighbours {
    AnyPageMessages& anyPage;
    PetPanel& panel;
    PetPage& page;
    Visibility& visibility;
    SettingsWindow& settings;
    LocalStore& store;
  };
  ChatWindow(platform::Platform& platform, LazyServices& services, WebHosting& web);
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
  // A forced refresh 3 s from now while the page stays the same; it replaces
  // the one waiting, so chains of re-checks never multiply.
  void scheduleHistoryRecheck();
  SleepWindow currentSleepWindow() const;
  // Sends one message to the chat page (nothing before it was made).
  void sendChat(const Json& payload);

  // The chat page's web view with its bridge, loaded (once).
  void makePage();
  // The page's bridge; none before the page was made.
  const std::shared_ptr<PageBridge>& bridge() const { return bridge_; }
  // The chat page's content process died: the page loads again.
  void webViewWebContentProcessDidTerminate();

  // None before the chat was first opened.
  const std::shared_ptr<platform::Window>& window() const { return chatWindow_; }
  const std::string& chatTailSide() const { return chatTailSide_; }
  int64_t chatPageGeneration() const { return chatPageGeneration_; }

 private:
  const Neighbours& n() const { return *neighbours_; }
  MessageTable messages();
  void makeWindow();
  // Puts the window among the panel's children (above it, moving with it).
  void attachToPanel();
  bool sleeping() const;

  // ---- The chat page's messages (chat_messages.cpp) ----
  void handleChatReady(const Json& body);
  void handleChatActivate(const Json& body);
  void handleChatClear(const Json& body);
  void handleChatOpenSettings(const Json& body);
  void handleChatOpenReminders(const Json& body);
  void handleChatAppendLocalTurn(const Json& body);
  void handleChatClose(const Json& body);
  void handleChatAskedNickname(const Json& body);
  void handleChatSend(const Json& body);
  // Asks a ready pet page what the cat is doing; `done` gets the trimmed
  // answer, or none at once, on an odd answer, or when none came in time.
  void queryLiveActivity(std::function<void(std::optional<std::string>)> done);
  // The answer to one chat turn, unless the page was loaded again meanwhile.
  void deliverChatReply(int64_t generation, int64_t requestId, Json result);

  platform::Platform& platform_;
  LazyServices& services_;
  WebHosting& web_;
  std::optional<Neighbours> neighbours_;

  std::shared_ptr<platform::Window> chatWindow_;
  std::shared_ptr<PageBridge> bridge_;
  std::string chatTailSide_ = "right";
  int64_t chatPageGeneration_ = 0;
  std::shared_ptr<platform::WorkItem> pendingRecheck_;
};

}  // namespace vobbin
