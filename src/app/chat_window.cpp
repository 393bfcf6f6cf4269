#include "app/chat_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/pet_page.h"
#include "app/pet_panel.h"
#include "app/settings_window.h"
#include "app/visibility.h"
#include "common/timeutil.h"

namespace vobbin {

namespace {

constexpr double kHistoryRecheckDelay = 3.0;
// Screen points kept free at the edges of the visible frame.
constexpr double kEdgeMargin = 8;
// The chat state copies these keys of the chat client's status and no others.
constexpr const char* kStatusKeys[] = {"hasKey", "cloudActivated", "baseUrl",  "model",
                                       "thinkingDisabled", "systemPrompt", "userNickname", "askedNickname"};

// Raised to at least `low`, then lowered to at most `high` (high wins when they cross).
double raiseThenLower(double value, double low, double high) { return std::min(std::max(value, low), high); }

}  // namespace

int64_t millisecondsMember(const Json& status, const char* key) {
  if (!status.is_object()) return 0;
  auto it = status.find(key);
  if (it == status.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(value);
  }
  if (!it->is_number_float()) return 0;
  double value = it->get<double>();
  // -2^63 <= value < 2^63; the plain conversion of anything else is undefined.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return 0;
  return static_cast<int64_t>(std::trunc(value));
}

ChatWindow::ChatWindow(platform::Platform& platform, LazyServices& services, WebHosting& web)
    : platform_(platform), services_(services), web_(web) {}

void ChatWindow::connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

void ChatWindow::openChat() {
  if (n().settings.updateLocked()) {
    n().settings.showSettingsTab("home");
    return;
  }
  auto& application = platform_.application();
  if (!chatWindow_) {
    // The page's ready message makes the chat page push the state and the history.
    makeWindow();
    positionChatWindow(*chatWindow_);
    attachToPanel();
    chatWindow_->makeKeyAndOrderFront();
    application.activateIgnoringOtherApps();
    return;
  }
  positionChatWindow(*chatWindow_);
  attachToPanel();
  chatWindow_->makeKeyAndOrderFront();
  application.activateIgnoringOtherApps();
  pushChatState();
  sendChat(Json{{"type", "chatOpen"}, {"side", chatTailSide_}});
  sendChat(Json{{"type", "chatFocus"}});
  refreshChatHistory(true);
}

void ChatWindow::makeWindow() {
  platform::WindowOptions options;
  options.style = platform::WindowStyle::Borderless;
  options.contentRect = Rect{0, 0, 366, 475};
  options.title = "和Vobbin聊天";
  options.floating = true;
  options.skipTaskbar = true;
  options.closable = false;
  options.miniaturizable = false;
  options.resizable = false;
  chatWindow_ = platform_.makeWindow(options);
  makePage();
  chatWindow_->setContentView(bridge_->view());
}

void ChatWindow::attachToPanel() {
  platform::Window& panel = n().panel.panel();
  if (chatWindow_->parentWindow() != &panel) panel.addChildWindow(chatWindow_);
}

void ChatWindow::closeChatWindow() {
  if (!chatWindow_) return;
  platform::Window& panel = n().panel.panel();
  if (chatWindow_->parentWindow() == &panel) panel.removeChildWindow(*chatWindow_);
  chatWindow_->orderOut();
}

void ChatWindow::positionChatWindow(platform::Window& window) {
  const std::string previous = chatTailSide_;
  std::string side = "right";
  PetPanel& pet = n().panel;
  auto screen = pet.currentScreen();
  if (!screen) {
    window.center();
  } else {
    const Rect visible = screen->visibleFrame;
    const Rect panel = pet.panel().frame();
    const double width = window.frame().width();
    const double height = window.frame().height();
    const double scale = pet.scale();
    const Point pawInPanel = pet.petMetrics().pawInPanel;
    const double pawX = panel.minX() + pawInPanel.x;
    const double top = panel.minY() + pawInPanel.y + 114 * scale;
    const double lowestX = visible.minX() + kEdgeMargin;
    const double highestX = visible.maxX() - width - kEdgeMargin;
    double y = raiseThenLower(top - 78, visible.minY() + kEdgeMargin, visible.maxY() - height - kEdgeMargin);
    double x = 0;
    if (!pet.wheelOpen()) {
      // Left of the pet when there is room, else right of it.
      double left = pawX - 50 * scale - width + 4;
      if (left >= lowestX) {
        x = left;
        side = "right";
      } else {
        x = raiseThenLower(pawX + 50 * scale - 4, lowestX, highestX);
        side = "left";
      }
    } else {
      // Beside the open wheel, on the side used last when it fits.
      double leftEdge = pawX - 185 * scale;
      double rightEdge = pawX + 185 * scale;
      double wheelTop = top + 120 * scale;
      if (auto extent = pet.wheelExtent()) {
        leftEdge = panel.minX() + extent->minX();
        rightEdge = panel.minX() + extent->maxX();
        wheelTop = panel.maxY() - extent->minY();
      }
      const double leftX = leftEdge - 14 - width;
      const double rightX = rightEdge + 14;
      const bool leftFits = leftX >= lowestX;
      const bool rightFits = rightX + width <= visible.maxX() - kEdgeMargin;
      const bool preferRight = previous == "left";
      if (preferRight && rightFits) {
        x = rightX;
        side = "left";
      } else if (leftFits) {
        x = leftX;
        side = "right";
      } else if (rightFits) {
        x = rightX;
        side = "left";
      } else if (double above = wheelTop + 14; above + height <= visible.maxY() - kEdgeMargin) {
        x = raiseThenLower(pawX - width / 2, lowestX, highestX);
        y = above;
        side = previous;
      } else if (visible.maxX() - rightEdge <= leftEdge - visible.minX()) {
        x = lowestX;
        side = "right";
      } else {
        x = highestX;
        side = "left";
      }
    }
    // std::round takes halves away from zero.
    Point origin{std::round(x), std::round(y)};
    if (origin != window.frame().origin) window.setFrameOrigin(origin);
  }
  chatTailSide_ = side;
  if (side != previous) sendChat(Json{{"type", "chatSide"}, {"side", side}});
}

void ChatWindow::syncChatWindow() {
  if (chatWindow_ && chatWindow_->isVisible()) positionChatWindow(*chatWindow_);
}

bool ChatWindow::sleeping() const { return readBool(n().page.latestStatus(), "nightLocked").value_or(false); }

Json ChatWindow::chatStatePayload() {
  Json status = services_.chatClient().statusDictionary();
  Json payload = Json::object();
  if (status.is_object()) {
    for (const char* key : kStatusKeys) {
      if (auto it = status.find(key); it != status.end()) payload[key] = *it;
    }
  }
  payload["nightLocked"] = sleeping();
  payload["devMode"] = services_.devModeEnabled();
  payload["petHidden"] = n().visibility.hidden();
  return payload;
}

void ChatWindow::pushChatState() {
  Json payload = chatStatePayload();
  if (bridge_) sendChat(Json{{"type", "chatState"}, {"payload", payload}});
  if (n().settings.bridge()) n().settings.sendSettings(Json{{"type", "homeChatState"}, {"payload", payload}});
}

void ChatWindow::refreshChatHistory(bool forceRefresh) {
  if (!bridge_) return;
  const int64_t generation = chatPageGeneration_;
  const bool asleep = sleeping();
  ChatService& chat = services_.chatClient();
  if (chat.hasCloudSession()) {
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    chat.syncCloudHistory(asleep, [weak, generation, asleep, forceRefresh](Json result) {
      auto self = weak.lock();
      if (!self || self->chatPageGeneration_ != generation) return;  // the page reloaded meanwhile
      if (readString(result, "code") == std::optional<std::string>("session_invalid")) {
        self->pushChatState();
        return;
      }
      if (readBool(result, "ok") != std::optional<bool>(true)) return;
      if (forceRefresh) result["forceRefresh"] = true;
      self->pushChatState();
      self->sendChat(Json{{"type", "chatHistory"}, {"payload", result}});
      // The cloud still works on a message left overnight: look again soon.
      if (!asleep && readBool(result, "hasPendingSleep") == std::optional<bool>(true)) self->scheduleHistoryRecheck();
    });
    return;
  }
  auto& queue = platform_.dispatch().main();
  std::vector<Json> messages = chat.prepareLocalOpenChatHistory(asleep, millisecondsFromSeconds(queue.wallClock()));
  if (messages.empty() && !forceRefresh) return;
  ChatProfile profile = chat.loadUserProfile();
  sendChat(Json{{"type", "chatHistory"},
                {"payload",
                 {{"ok", true},
                  {"messages", messages},
                  {"userNickname", profile.nickname},
                  {"askedNickname", profile.askedNickname},
                  {"historyOnly", false},
                  {"forceRefresh", forceRefresh}}}});
}

void ChatWindow::scheduleHistoryRecheck() {
  if (pendingRecheck_) pendingRecheck_->cancel();
  std::weak_ptr<ChatWindow> weak = weak_from_this();
  const int64_t generation = chatPageGeneration_;
  pendingRecheck_ = platform_.dispatch().main().postAfter(kHistoryRecheckDelay, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    self->pendingRecheck_.reset();
    if (self->chatPageGeneration_ == generation) self->refreshChatHistory(true);
  });
}

SleepWindow ChatWindow::currentSleepWindow() const {
  const Json& status = n().page.latestStatus();
  return SleepWindow{millisecondsMember(status, "sleepWakeAt"), millisecondsMember(status, "sleepSinceAt")};
}

void ChatWindow::sendChat(const Json& payload) {
  if (bridge_) bridge_->post(payload);
}

void ChatWindow::makePage() {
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
  chatPageGeneration_ += 1;
  web_.load(*bridge_->view(), pageResource(PageKind::Chat));
}

}  // namespace vobbin
