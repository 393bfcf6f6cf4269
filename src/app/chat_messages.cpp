// Messages of the chat page.
#include "app/any_page_messages.h"
#include "app/chat_window.h"
#include "app/pet_page.h"
#include "app/settings_window.h"
#include "common/utf8.h"

namespace vobbin {

namespace {

constexpr size_t kHistoryEntries = 40;
constexpr const char* kLiveActivityScript = "window.__vobbin?.liveActivity?.() ?? null";
// A pet page that does not answer in this time does not hold up the turn.
constexpr double kLiveActivityWait = 1.0;

// The last 40 entries of the page's history that have text role and content.
std::vector<ChatService::HistoryEntry> historyEntries(const Json& body) {
  std::vector<ChatService::HistoryEntry> entries;
  auto list = readObjectList(body, "history");
  if (!list) return entries;
  // With 55 entries the loop starts at 15; with 40 or fewer it starts at 0. The comparison keeps
  // the unsigned subtraction from wrapping round.
  size_t first = list->size() > kHistoryEntries ? list->size() - kHistoryEntries : 0;
  for (size_t i = first; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    auto role = readString(item, "role");
    auto content = readString(item, "content");
    // A skipped entry is not made up for by an older one, so the result can hold fewer than 40.
    if (!role || !content) continue;
    ChatService::HistoryEntry entry{{"role", *role}, {"content", *content}};
    if (auto reasoning = readString(item, "reasoningContent")) entry["reasoningContent"] = *reasoning;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Treats missing text and text of nothing but whitespace alike: both give nullopt.
std::optional<std::string> trimmedText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(trimUnicodeWhitespace(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Builds the table that makePage hands to the bridge. connect must have run before, because the
// shared messages are added through neighbours_. They are added last and by assignment, so they
// would replace an entry of the same name.
MessageTable ChatWindow::messages() {
  std::weak_ptr<ChatWindow> self = weak_from_this();
  MessageTable table = {
      {"chatReady", handlerOf(self, &ChatWindow::handleChatReady)},
      {"chatActivate", handlerOf(self, &ChatWindow::handleChatActivate)},
      {"chatClear", handlerOf(self, &ChatWindow::handleChatClear)},
      {"chatOpenSettings", handlerOf(self, &ChatWindow::handleChatOpenSettings)},
      {"chatOpenReminders", handlerOf(self, &ChatWindow::handleChatOpenReminders)},
      {"chatAppendLocalTurn", handlerOf(self, &ChatWindow::handleChatAppendLocalTurn)},
      {"chatClose", handlerOf(self, &ChatWindow::handleChatClose)},
      {"chatAskedNickname", handlerOf(self, &ChatWindow::handleChatAskedNickname)},
      {"chatSend", handlerOf(self, &ChatWindow::handleChatSend)},
  };
  neighbours_->anyPage.addTo(table, PageKind::Chat);
  return table;
}

void ChatWindow::handleChatReady(const Json&) {
  chatPageGeneration_ += 1;  // every answer owed to the previous load is dropped
  pushChatState();
  sendChat(Json{{"type", "remindersState"}, {"items", n().store.loadReminders()}});
  sendChat(Json{{"type", "chatOpen"}, {"side", chatTailSide_}});
  sendChat(Json{{"type", "chatFocus"}});
  refreshChatHistory(false);
}

void ChatWindow::handleChatActivate(const Json& body) {
  auto code = readString(body, "code");
  if (!code) return;
  // The generation is kept from the moment of the request. The first callback compares it with the
  // current one to tell whether the page that asked is still loaded; the second checks just that
  // the window is alive.
  const int64_t generation = chatPageGeneration_;
  std::weak_ptr<ChatWindow> weak = weak_from_this();
  n().settings.signIn(
      *code,
      [weak, generation] {
        auto self = weak.lock();
        return self && self->chatPageGeneration_ == generation;
      },
      [weak](const Json& result) {
        if (auto self = weak.lock()) self->sendChat(Json{{"type", "chatActivateResult"}, {"payload", result}});
      });
}

void ChatWindow::handleChatClear(const Json&) {
  auto& chat = services_.chatClient();
  chat.clearLocalChatHistory();
  chat.clearCloudHistory();
}

void ChatWindow::handleChatOpenSettings(const Json&) {
  if (services_.devModeEnabled()) n().settings.showSettingsTab("chat");
}

void ChatWindow::handleChatOpenReminders(const Json&) { n().settings.showSettingsTab("reminders"); }

void ChatWindow::handleChatAppendLocalTurn(const Json& body) {
  auto userMessage = readString(body, "userMessage");
  auto assistantReply = readString(body, "assistantReply");
  // Both texts must hold more than whitespace, but the turn is stored as it came, untrimmed.
  if (!trimmedText(userMessage) || !trimmedText(assistantReply)) return;
  services_.chatClient().appendLocalChatTurn(*userMessage, *assistantReply);
}

void ChatWindow::handleChatClose(const Json&) { closeChatWindow(); }

void ChatWindow::handleChatAskedNickname(const Json&) {
  auto& chat = services_.chatClient();
  chat.markAskedNickname();
  chat.markCloudAskedNickname();
}

// Takes one of two paths: a sleep message with the wake and sleep times, or a normal turn with
// history and live activity. A message without text or without a request id of at least 1 is
// dropped with no reply, since the page could not match one.
void ChatWindow::handleChatSend(const Json& body) {
  auto message = readString(body, "message");
  if (!message) return;
  auto requestId = readInteger(body, "requestId");
  if (!requestId || *requestId < 1) return;
  const bool awaitingNickname = readBool(body, "awaitingNickname").value_or(false);
  const int64_t generation = chatPageGeneration_;
  const int64_t id = *requestId;
  std::weak_ptr<ChatWindow> weak = weak_from_this();
  // Both paths share this callback. It carries the generation and the request id, so
  // deliverChatReply can drop a late answer and label a current one.
  auto reply = [weak, generation, id](Json result) {
    if (auto self = weak.lock()) self->deliverChatReply(generation, id, std::move(result));
  };

  const Json& status = n().page.latestStatus();
  // Comparing with an optional holding true makes an absent value count as false. Either the
  // host's status or the page's own flag is enough.
  if (readBool(status, "nightLocked") == std::optional<bool>(true) ||
      readBool(body, "sleepMessage") == std::optional<bool>(true)) {
    SleepWindow window = currentSleepWindow();
    services_.chatClient().sendSleepMessage(*message, window.wakeAtMs, window.sleepAtMs, std::move(reply));
    return;
  }

  // What the turn needs from the body and the status is copied out here, because the rest may run
  // later, when those references may no longer be valid.
  auto history = historyEntries(body);
  auto statusActivity = readString(status, "liveActivity");
  std::optional<std::string> phaseLabel;
  if (auto phase = readObject(status, "phase")) phaseLabel = readString(*phase, "label");
  auto reminderContext = readString(body, "reminderContext");
  // The lambda is mutable so that it can move its captures on, which is sound because
  // queryLiveActivity calls it once.
  queryLiveActivity([weak, generation, history = std::move(history), message = std::move(*message), statusActivity,
                     phaseLabel, awaitingNickname, reminderContext,
                     reply = std::move(reply)](std::optional<std::string> pageActivity) mutable {
    auto self = weak.lock();
    // If the page was loaded again during the wait, the turn is not sent at all.
    if (!self || self->chatPageGeneration_ != generation) return;
    self->services_.chatClient().sendChat(std::move(history), std::move(message),
                                          pageActivity ? std::move(pageActivity) : std::move(statusActivity),
                                          std::move(phaseLabel), awaitingNickname, std::move(reminderContext),
                                          std::move(reply));
  });
}

// Asks the pet page what it is doing and passes the answer to done. When that page is not ready or
// has no view, done runs at once, before this function returns; otherwise it runs later, from the
// script's answer or the timeout.
void ChatWindow::queryLiveActivity(std::function<void(std::optional<std::string>)> done) {
  auto& pet = n().page;
  const auto& view = pet.view();
  if (!pet.isReady() || !view) {
    done(std::nullopt);
    return;
  }
  // Whichever comes first, the answer or the wait's end, goes on; the other is ignored.
  auto pending = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  auto finish = [pending](std::optional<std::string> activity) {
    if (!*pending) return;
    // The callback is taken out and the shared slot cleared before the call, so a second finish,
    // even one made from inside next, finds it empty and returns.
    auto next = std::move(*pending);
    *pending = nullptr;
    next(std::move(activity));
  };
  auto timeout = platform_.dispatch().main().postAfter(kLiveActivityWait, [finish] { finish(std::nullopt); });
  view->evaluateJavaScript(kLiveActivityScript, [finish, timeout](platform::ScriptResult result) {
    timeout->cancel();
    std::optional<std::string> activity;
    // A script error, null, a value that is not a string and a blank string all end as no
    // activity.
    if (!result.error && result.value && result.value->is_string()) {
      activity = trimmedText(result.value->get<std::string>());
    }
    finish(std::move(activity));
  });
}

// Passes an answer to the page load that asked for it; an answer for an older generation is
// dropped whole, including its update check.
void ChatWindow::deliverChatReply(int64_t generation, int64_t requestId, Json result) {
  if (chatPageGeneration_ != generation) return;
  // Anything but an object becomes an empty one, so that the request id can be set: null for
  // request 7 goes out as {"requestId":7}.
  if (!result.is_object()) result = Json::object();
  result["requestId"] = requestId;
  // Read now because result is moved into the message on the next line.
  const bool updateRequired = readString(result, "code") == std::optional<std::string>("update_required");
  sendChat(Json{{"type", "chatReply"}, {"payload", std::move(result)}});
  pushChatState();
  if (updateRequired) n().settings.checkForUpdate(false);
}

}  // namespace vobbin
