#include "platform/fake/fake_platform.h"

#include <algorithm>

namespace vobbin::platform::fake {

void FakeApplication::run() {
  if (delegate_) delegate_->applicationDidFinishLaunching();
}

void FakeApplication::terminate() {
  if (terminated) return;
  terminated = true;
  if (delegate_) delegate_->applicationWillTerminate();
}

std::optional<std::string> FakeProcessInfo::environment(const std::string& name) const {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

namespace {
class CountedActivity final : public ActivityToken {
 public:
  explicit CountedActivity(std::shared_ptr<int> count) : count_(std::move(count)) { ++*count_; }
  ~CountedActivity() override { --*count_; }

 private:
  std::shared_ptr<int> count_;
};
}  // namespace

std::unique_ptr<ActivityToken> FakeProcessInfo::beginActivity(const std::string& reason) {
  activityReasons.push_back(reason);
  return std::make_unique<CountedActivity>(active_);
}

std::optional<std::string> FakeBundle::pathForResource(const std::string& name, const std::string& extension) const {
  if (!resources) return std::nullopt;
  std::string file = extension.empty() ? name : name + "." + extension;
  if (!files.contains(file)) return std::nullopt;
  return *resources + "/" + file;
}

std::optional<Json> FakeBundle::infoValue(const std::string& key) const {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return *it;
}

std::optional<Screen> FakeScreens::main() const {
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

void FakeSystemEvents::addObserver(NotificationCenter center, const std::string& name, Handler handler) {
  journal->push_back("observe:" + name);
  observers_.emplace(std::make_pair(center, name), std::move(handler));
}

void FakeSystemEvents::removeObservers(NotificationCenter center) {
  std::erase_if(observers_, [center](const auto& entry) { return entry.first.first == center; });
}

int FakeSystemEvents::post(NotificationCenter center, const std::string& name) {
  std::vector<Handler> handlers;
  auto [begin, end] = observers_.equal_range({center, name});
  for (auto it = begin; it != end; ++it) handlers.push_back(it->second);
  for (auto& h : handlers) h(name);
  return static_cast<int>(handlers.size());
}

size_t FakeSystemEvents::observerCount(NotificationCenter center) const {
  return static_cast<size_t>(
      std::count_if(observers_.begin(), observers_.end(), [center](const auto& e) { return e.first.first == center; }));
}

std::optional<Json> FakePreferences::object(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return *it;
}

std::shared_ptr<Preferences> FakePreferencesProvider::suite(const std::string& name) {
  if (suitesFail || name.empty()) return nullptr;
  auto& slot = suites[name];
  if (!slot) slot = std::make_shared<FakePreferences>();
  return slot;
}

void FakeWindow::setFrameOrigin(Point origin) {
  double dx = origin.x - frame_.origin.x;
  double dy = origin.y - frame_.origin.y;
  frame_.origin = origin;
  // Child windows move with their parent.
  for (auto& child : children) {
    Rect f = child->frame();
    child->setFrameOrigin(Point{f.origin.x + dx, f.origin.y + dy});
  }
}

void FakeWindow::addChildWindow(std::shared_ptr<Window> child) {
  if (auto* fake = dynamic_cast<FakeWindow*>(child.get())) fake->parent = this;
  if (std::find(children.begin(), children.end(), child) == children.end()) children.push_back(std::move(child));
}

void FakeWindow::removeChildWindow(Window& child) {
  if (auto* fake = dynamic_cast<FakeWindow*>(&child); fake && fake->parent == this) fake->parent = nullptr;
  std::erase_if(children, [&](const auto& c) { return c.get() == &child; });
}

void FakeWindow::userClose() {
  if (willClose) willClose();
  visible = false;
  key = false;
}

void FakeWebView::loadFileUrl(const std::string& fileUrl, const std::string& readAccessPath) {
  journal->push_back("load:" + fileUrl.substr(fileUrl.find_last_of('/') + 1));
  loads.emplace_back(fileUrl, readAccessPath);
}

void FakeWebView::evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) {
  scripts.push_back(script);
  asyncCalls.emplace_back(script, std::move(completion));
}

void FakeWebView::callAsyncJavaScript(const std::string& body, std::function<void(ScriptResult)> completion) {
  asyncCalls.emplace_back(body, std::move(completion));
}

void FakeWebView::postFromPage(const Json& body) {
  ScriptMessage message;
  message.handlerName = configuration.messageHandlerName;
  message.isMainFrame = true;
  if (!loads.empty()) message.frameUrl = loads.back().first;
  message.body = body;
  message.webView = this;
  postMessage(message);
}

void FakeWebView::postMessage(const ScriptMessage& message) {
  if (std::find(removedHandlers.begin(), removedHandlers.end(), message.handlerName) != removedHandlers.end()) return;
  if (configuration.onScriptMessage) configuration.onScriptMessage(message);
}

std::vector<Json> FakeWebView::received(const std::string& channel) const {
  const std::string prefix = "window." + channel + "?.receive(";
  std::vector<Json> out;
  for (const auto& script : scripts) {
    if (script.rfind(prefix, 0) != 0 || script.back() != ')') continue;
    auto body = script.substr(prefix.size(), script.size() - prefix.size() - 1);
    if (auto parsed = parseJson(body)) out.push_back(*parsed);
  }
  return out;
}

std::shared_ptr<MenuItem> FakeMenu::addItem(const std::string& title, const std::string& keyEquivalent,
                                            unsigned modifiers, std::function<void()> action,
                                            const std::string& selector) {
  auto item = std::make_shared<FakeMenuItem>(title, keyEquivalent, modifiers, std::move(action), selector);
  entries.push_back(Entry{item, {}, nullptr});
  return item;
}

void FakeMenu::addSeparator() { entries.push_back(Entry{}); }

void FakeMenu::addSubmenu(const std::string& title, std::shared_ptr<Menu> submenu) {
  entries.push_back(Entry{nullptr, title, std::move(submenu)});
}

std::vector<std::string> FakeMenu::itemTitles() const {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.item) {
      out.push_back(e.item->title());
    } else if (e.submenu) {
      out.push_back(e.submenuTitle);
    } else {
      out.emplace_back("-");
    }
  }
  return out;
}

FakePlatform::FakePlatform() {
  events.journal = app.journal;
  queues.fakeMain().setJournal(app.journal);
}

std::shared_ptr<Window> FakePlatform::makeWindow(const WindowOptions& options) {
  app.journal->push_back("window:" + options.title);
  auto w = std::make_shared<FakeWindow>(options, app.journal);
  madeWindows.push_back(w);
  return w;
}

std::shared_ptr<WebView> FakePlatform::makeWebView(const WebViewConfiguration& configuration, Rect frame) {
  app.journal->push_back("webView");
  auto v = std::make_shared<FakeWebView>(configuration, frame, app.journal);
  madeWebViews.push_back(v);
  return v;
}

std::shared_ptr<Menu> FakePlatform::makeMenu(const std::string& title) { return std::make_shared<FakeMenu>(title); }

std::shared_ptr<StatusItem> FakePlatform::makeStatusItem() {
  if (!hasStatusBar) return nullptr;
  app.journal->push_back("statusItem");
  auto item = std::make_shared<FakeStatusItem>();
  madeStatusItems.push_back(item);
  return item;
}

}  // namespace vobbin::platform::fake
