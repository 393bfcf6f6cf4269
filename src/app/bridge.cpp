// The page bridge: the origin gate, dispatch by sending page, posting to the
// pages, the page timers and the messages any page may send.
#include "app/navigation_policy.h"
#include "app/pet_delegate.h"

namespace vobbin {

namespace {

// Gives the base name of the page's html resource. The return after the switch covers a value
// outside the enum.
const char* pageResource(PageKind page) {
  switch (page) {
    case PageKind::Pet:
      return "index";
    case PageKind::Settings:
      return "settings";
    case PageKind::Chat:
      return "chat";
  }
  return "";
}

// The limit is inclusive: 60000 is accepted, 60001 is refused.
constexpr double kMaxTimerDelayMs = 60000;

// Exact, case-sensitive match. handleSchedule refuses other names, so a page cannot grow the jobs
// map with keys of its own.
bool isTimerChannel(const std::string& channel) {
  static const char* const kChannels[] = {"animation", "bubble", "runTransition", "roamStop", "launch", "headTrack"};
  for (const char* name : kChannels) {
    if (channel == name) return true;
  }
  return false;
}

}  // namespace

// Identifies the sender by the address of its web view. A null view or one that is none of the
// three gives nullopt, and the browser pointers are tested first because a page may not have been
// made yet.
std::optional<PageKind> PetDelegate::pageOf(const platform::WebView* webView) const {
  if (webView == nullptr) return std::nullopt;
  if (browser && webView == browser.get()) return PageKind::Pet;
  if (settingsBrowser && webView == settingsBrowser.get()) return PageKind::Settings;
  if (chatBrowser && webView == chatBrowser.get()) return PageKind::Chat;
  return std::nullopt;
}

std::shared_ptr<platform::WebView> PetDelegate::browserFor(PageKind page) const {
  switch (page) {
    case PageKind::Pet:
      return browser;
    case PageKind::Settings:
      return settingsBrowser;
    case PageKind::Chat:
      return chatBrowser;
  }
  return nullptr;
}

// Entry point for a script message. The gate comes first: the lines after it dereference the body
// and read its type as a string without checks, so they rely on a message that has both.
void PetDelegate::userContentController(const platform::ScriptMessage& message) {
  const platform::Bundle& bundle = platform_.bundle();
  std::function<std::optional<std::string>(PageKind)> resourceFor = [&bundle](PageKind page) {
    return bundle.pathForResource(pageResource(page), "html");
  };
  auto page = originGate<PageKind>(message, pageOf(message.webView), resourceFor);
  if (!page) return;
  const Json& body = *message.body;
  dispatchPageMessage(*page, body["type"].get<std::string>(), body);
}

// The shared messages are tried first, so a shared name wins over a page's own message of the same
// name. After that the type reaches the sending page's dispatcher alone.
void PetDelegate::dispatchPageMessage(PageKind page, const std::string& type, const Json& body) {
  if (dispatchAnyPageMessage(page, type, body)) return;
  switch (page) {
    case PageKind::Pet:
      dispatchPetMessage(type, body);
      return;
    case PageKind::Settings:
      dispatchSettingsMessage(type, body);
      return;
    case PageKind::Chat:
      dispatchChatMessage(type, body);
      return;
  }
}

// Returns true once the type is recognised, even if the handler then discards the body, so the
// page's own dispatcher does not see that message.
bool PetDelegate::dispatchAnyPageMessage(PageKind page, const std::string& type, const Json& body) {
  if (type == "remindersSave") {
    handleRemindersSave(page, body);
  } else if (type == "settings") {
    showSettings();
  } else if (type == "hide") {
    hidePet();
  } else if (type == "show") {
    showPet();
  } else if (type == "quit") {
    quit();
  } else if (type == "quiet") {
    sendPet(Json{{"type", "quiet"}, {"today", readBool(body, "today").value_or(false)}});
  } else if (type == "unmute") {
    unmute();
  } else {
    return false;
  }
  return true;
}

void PetDelegate::handleRemindersSave(PageKind page, const Json& body) {
  auto items = readObjectList(body, "items");
  if (!items) return;
  if (items->size() > kRemindersCap) items->resize(kRemindersCap);
  if (store.saveReminders(*items).ok()) {
    Json state = {{"type", "remindersState"}, {"items", *items}};
    sendPet(state);
    sendSettings(state);
    sendChat(state);
  } else if (page == PageKind::Pet) {
    sendPet(Json{{"type", "saveError"}});
  }
}

// Starts a one-shot timer for a page's channel, with at most one pending per channel. A request
// that is malformed, or that comes while the pet is hidden or suspended, is dropped without an
// answer. The token is sent back unchanged so that the page can match the timer to its request.
void PetDelegate::handleSchedule(const Json& body) {
  if (hidden || suspended) return;
  auto channel = readString(body, "channel");
  auto token = readInteger(body, "token");
  auto delayMs = readNumber(body, "delayMs");
  if (!channel || !isTimerChannel(*channel) || !token || !delayMs) return;
  if (!(*delayMs >= 0 && *delayMs <= kMaxTimerDelayMs)) return;  // NaN fails too
  // Without this cancel the replaced timer would still fire, and it would erase the newer entry
  // because it removes by channel name.
  if (auto existing = jobs.find(*channel); existing != jobs.end() && existing->second) existing->second->cancel();
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  std::string name = *channel;
  int64_t echo = *token;
  // The page gives milliseconds and the queue takes seconds: 250 becomes 0.25.
  jobs[name] = platform_.dispatch().main().postAfter(*delayMs / 1000.0, [weak, name, echo] {
    auto self = weak.lock();
    if (!self) return;
    self->jobs.erase(name);
    self->sendPet(Json{{"type", "timer"}, {"channel", name}, {"token", echo}});
  });
}

void PetDelegate::handleCancelTimer(const Json& body) {
  auto channel = readString(body, "channel");
  if (!channel) return;
  auto it = jobs.find(*channel);
  if (it == jobs.end()) return;
  // The entry leaves the map before it is cancelled, so the map does not keep a cancelled job. A
  // null item is simply removed.
  auto item = std::move(it->second);
  jobs.erase(it);
  if (item) item->cancel();
}

// Runs a script such as window.VobbinChat?.receive({"type":"chatFocus"}) in the page. The ?. skips
// the call when the page has not defined that object yet, so the message is lost, not queued. A
// payload that cannot be turned into JSON, or a missing view, sends nothing.
void PetDelegate::post(const std::shared_ptr<platform::WebView>& webView, const std::string& channel,
                       const Json& payload) {
  auto json = toCompactJson(payload);
  if (!json || !webView) return;
  webView->evaluateJavaScript("window." + channel + "?.receive(" + *json + ")");
}

void PetDelegate::sendPet(const Json& payload) { post(browser, "VobbinHost", payload); }
void PetDelegate::sendSettings(const Json& payload) { post(settingsBrowser, "VobbinSettings", payload); }
void PetDelegate::sendChat(const Json& payload) { post(chatBrowser, "VobbinChat", payload); }

}  // namespace vobbin
