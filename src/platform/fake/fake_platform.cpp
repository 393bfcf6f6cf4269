/*
 * Answers platform calls from public fields that a test sets, and records what was asked. The
 * application, system events, main queue, windows and web views write to one shared journal, so
 * their entries form a single ordered list. Input goes the other way through methods such as
 * userMove() and postFromPage(), which update the state first and then call the observer or
 * message handler.
 */
#include "platform/fake/fake_platform.h"

#include <algorithm>

#include "platform/page_wire.h"

namespace vobbin::platform::fake {

void FakeApplication::run() {
  if (delegate_) delegate_->applicationDidFinishLaunching();
}

void FakeApplication::terminate() {
  if (terminated) return;
  // Set before the delegate is told, so a terminate() call from inside applicationWillTerminate()
  // returns at once.
  terminated = true;
  if (delegate_) delegate_->applicationWillTerminate();
}

bool FakeApplication::claimInstance(const std::string& key, const std::string& lockFolder) {
  // Recorded before the answer is known, so refused claims are listed too.
  claims.emplace_back(key, lockFolder);
  return !anotherInstanceRunning;
}

bool FakeApplication::reopen(bool hasVisibleWindows) {
  return delegate_ && delegate_->applicationShouldHandleReopen(hasVisibleWindows);
}

std::optional<std::string> FakeProcessInfo::environment(const std::string& name) const {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

namespace {
class CountedActivity final : public ActivityToken {
 public:
  // The count is shared, so a token may outlive the FakeProcessInfo that made it. Dropping the
  // token ends the activity, while its reason stays in activityReasons.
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
  // "index" with "html" looks up "index.html"; an empty extension leaves the name as it is,
  // without a dot.
  std::string file = extension.empty() ? name : name + "." + extension;
  if (!files.contains(file)) return std::nullopt;
  return *resources + "/" + file;
}

std::optional<Json> FakeBundle::infoValue(const std::string& key) const {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return *it;
}

bool FakePointer::setMotionObserver(std::function<void()> o) {
  // With reportsMotion off, an observer set earlier is dropped as well, and the false result tells
  // the caller that none will be called.
  observer_ = reportsMotion ? std::move(o) : nullptr;
  return reportsMotion;
}

void FakePointer::userMove(Point to) {
  at = to;
  moved();
}

void FakePointer::userButtons(unsigned pressed) {
  buttons = pressed;
  moved();
}

void FakePointer::moved() {
  // Calls a copy, so an observer may replace or clear itself while it runs.
  if (auto observer = observer_) observer();
}

std::optional<Screen> FakeScreens::main() const {
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

std::optional<Json> FakePreferences::object(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return *it;
}

std::shared_ptr<Preferences> FakePreferencesProvider::suite(const std::string& name) {
  // Tested before the map is indexed, so a refused name leaves no empty slot behind. Later calls
  // with an accepted name share one object.
  if (suitesFail || name.empty()) return nullptr;
  auto& slot = suites[name];
  if (!slot) slot = std::make_shared<FakePreferences>();
  return slot;
}

void FakeWebView::loadFileUrl(const std::string& fileUrl, const std::string& readAccessPath) {
  // Journals the last path part, so a URL ending in "/index.html" gives "load:index.html". Without
  // a slash, npos + 1 wraps to 0 and the whole string is kept.
  journal->push_back("load:" + fileUrl.substr(fileUrl.find_last_of('/') + 1));
  loads.emplace_back(fileUrl, readAccessPath);
}

void FakeWebView::evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) {
  scripts.push_back(script);
  // The completion waits here until a test calls it. The script is listed in scripts too, where
  // received() looks; callAsyncJavaScript() adds only to asyncCalls.
  asyncCalls.emplace_back(script, std::move(completion));
}

void FakeWebView::callAsyncJavaScript(const std::string& body, std::function<void(ScriptResult)> completion) {
  asyncCalls.emplace_back(body, std::move(completion));
}

void FakeWebView::postFromPage(const Json& body) {
  ScriptMessage message;
  message.handlerName = configuration().messageHandlerName;
  message.isMainFrame = true;
  // Before any load, frameUrl keeps its default value.
  if (!loads.empty()) message.frameUrl = loads.back().first;
  message.body = body;
  message.webView = this;
  postMessage(message);
}

std::vector<Json> FakeWebView::received(const std::string& channel) const {
  std::vector<Json> out;
  for (const auto& script : scripts) {
    if (auto payload = payloadOfReceiveScript(channel, script)) out.push_back(std::move(*payload));
  }
  return out;
}

FakePlatform::FakePlatform() {
  // The pointer is copied here, so replacing app.journal later would split the record.
  events.journal = app.journal;
  queues.fakeMain().setJournal(app.journal);
}

std::shared_ptr<Window> FakePlatform::makeWindow(const WindowOptions& options) {
  app.journal->push_back("window:" + options.title);
  auto w = std::make_shared<FakeWindow>(options, app.journal);
  // Keeps the window alive for inspection after the caller lets go of it; web views and status
  // items are held likewise, but menus are not.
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
  // Returns before journalling, so a desktop without a status bar leaves no "statusItem" entry.
  if (!hasStatusBar) return nullptr;
  app.journal->push_back("statusItem");
  auto item = std::make_shared<FakeStatusItem>();
  madeStatusItems.push_back(item);
  return item;
}

}  // namespace vobbin::platform::fake
