// An in-memory platform for unit tests: virtual time, recorded windows and
// scripts, scripted screens, window lists, pointer and defaults.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/menu_base.h"
#include "platform/core/system_events_base.h"
#include "platform/core/webview_base.h"
#include "platform/core/window_base.h"
#include "platform/fake/fake_dispatch.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/platform.h"

namespace vobbin::platform::fake {

// What the fake platform was asked to do, in order ("window:<title>",
// "load:<url>", "orderFront:<title>", "timer:<interval>", "observe:<name>", ...).
using Journal = std::shared_ptr<std::vector<std::string>>;

class FakeApplication final : public Application {
 public:
  void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
  void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
  ActivationPolicy activationPolicy() const override { return policy_; }
  // Finishes launching at once; the test then pumps the queues itself.
  void run() override;
  void terminate() override;
  // The connection to the display breaks (the real process ends right after).
  void loseDisplay() {
    if (delegate_) delegate_->applicationDisplayLost();
  }
  void activateIgnoringOtherApps() override { ++activations; }
  void setMainMenu(std::shared_ptr<Menu> menu) override {
    mainMenu = std::move(menu);
    journal->push_back("mainMenu");
  }
  void writeStandardOutput(const std::string& text) override { standardOutput += text; }
  void openURL(const std::string& url) override { openedURLs.push_back(url); }
  bool claimInstance(const std::string& key, const std::string& lockFolder) override;
  // A later launch of the same instance asks this one to reopen.
  bool reopen(bool hasVisibleWindows = false);

  ApplicationDelegate* delegate() const { return delegate_; }
  Journal journal = std::make_shared<std::vector<std::string>>();
  bool terminated = false;
  int activations = 0;
  std::string standardOutput;
  std::shared_ptr<Menu> mainMenu;
  std::vector<std::string> openedURLs;
  // (key, lock folder) of each claim; claims fail while another instance runs.
  std::vector<std::pair<std::string, std::string>> claims;
  bool anotherInstanceRunning = false;

 private:
  ApplicationDelegate* delegate_ = nullptr;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
};

class FakeProcessInfo final : public ProcessInfo {
 public:
  const std::vector<std::string>& arguments() const override { return args; }
  std::optional<std::string> environment(const std::string& name) const override;
  std::unique_ptr<ActivityToken> beginActivity(const std::string& reason) override;
  std::string userName() const override { return user; }
  std::string homeDirectory() const override { return home; }

  std::vector<std::string> args{"/opt/Vobbin.app/Contents/MacOS/Vobbin"};
  std::map<std::string, std::string> env;
  std::string user = "tester";
  std::string home = "/home/tester";
  int activeActivities() const { return *active_; }
  std::vector<std::string> activityReasons;

 private:
  std::shared_ptr<int> active_ = std::make_shared<int>(0);
};

class FakeBundle final : public Bundle {
 public:
  std::string bundlePath() const override { return path; }
  std::optional<std::string> resourcesPath() const override { return resources; }
  std::optional<std::string> pathForResource(const std::string& name, const std::string& extension) const override;
  std::optional<Json> infoValue(const std::string& key) const override;
  std::string executablePath() const override { return path + "/Contents/MacOS/Vobbin"; }

  std::string path = "/opt/Vobbin.app";
  std::optional<std::string> resources = std::string("/opt/Vobbin.app/Contents/Resources");
  // Resource files that exist, as "name.ext"; empty means "every page exists".
  std::set<std::string> files{"index.html", "settings.html", "chat.html"};
  Json info = Json::object();
};

class FakeScreens final : public Screens {
 public:
  std::vector<Screen> all() const override { return screens; }
  std::optional<Screen> main() const override;
  std::vector<Screen> screens{Screen{Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}}};
};

class FakeWindowList final : public WindowList {
 public:
  std::vector<WindowEntry> onScreenWindows() const override { return windows; }
  bool setChangeObserver(std::function<void()> o) override {
    observer_ = std::move(o);
    return true;
  }
  // The user moves, opens or closes a window; an observer hears of it.
  void userChanged(std::vector<WindowEntry> now) {
    windows = std::move(now);
    if (auto observer = observer_) observer();
  }
  bool watchingChanges() const { return static_cast<bool>(observer_); }
  // Served as given, well-formed or not (WindowInfo::entry() builds sound ones).
  std::vector<WindowEntry> windows;

 private:
  std::function<void()> observer_;
};

class FakePointer final : public Pointer {
 public:
  Point location() const override { return at; }
  unsigned pressedButtons() const override { return buttons; }
  double idleSeconds() const override { return idle; }
  bool setMotionObserver(std::function<void()> o) override;
  PointerState state() const override {
    ++queries;
    return PointerState{at, buttons};
  }
  // The user moves the pointer or presses or releases buttons; a motion
  // observer hears of it.
  void userMove(Point to);
  void userButtons(unsigned pressed);
  bool watchingMotion() const { return static_cast<bool>(observer_); }

  Point at;
  unsigned buttons = 0;
  double idle = 0;
  bool reportsMotion = true;  // false: a desktop without motion events
  mutable int queries = 0;

 private:
  void moved();
  std::function<void()> observer_;
};

class FakeSystemEvents final : public SystemEventsBase {
 public:
  void poll() override { ++polls; }
  Journal journal = std::make_shared<std::vector<std::string>>();
  int polls = 0;

 protected:
  void observerAdded(NotificationCenter, const std::string& name) override { journal->push_back("observe:" + name); }
};

class FakePreferences final : public Preferences {
 public:
  bool hasObject(const std::string& key) const override { return values.contains(key); }
  std::optional<Json> object(const std::string& key) const override;
  void set(const std::string& key, const Json& value) override { values[key] = value; }
  void remove(const std::string& key) override { values.erase(key); }
  Json values = Json::object();
};

class FakePreferencesProvider final : public PreferencesProvider {
 public:
  std::shared_ptr<Preferences> standard() override { return standardDomain; }
  std::shared_ptr<Preferences> suite(const std::string& name) override;
  std::shared_ptr<FakePreferences> standardDomain = std::make_shared<FakePreferences>();
  std::map<std::string, std::shared_ptr<FakePreferences>> suites;
  bool suitesFail = false;
};

// A window of the fake desktop: shown, hidden and moved at once; the user's
// clicks are given with the toolkit's event times.
class FakeWindow final : public WindowBase {
 public:
  FakeWindow(WindowOptions options, Journal journal) : WindowBase(std::move(options)), journal(std::move(journal)) {}
  void setContentView(std::shared_ptr<WebView> view) override { contentView = std::move(view); }
  bool isVisible() const override { return visible; }
  bool isMiniaturized() const override { return miniaturized; }
  void deminiaturize() override { miniaturized = false; }
  void center() override { ++centerCount; }

  // The user closes the window with its close button.
  void userClose() { (void)closeByUser(); }
  // The user presses, releases or moves the pointer over the window; true
  // when the pointer handler took the event.
  bool userPress(unsigned button, Point at, uint32_t timeMs, bool control = false) {
    return deliverPress({button, timeMs, at, control, std::nullopt});
  }
  bool userRelease(unsigned button, Point at, uint32_t timeMs, bool control = false) {
    return deliverRelease({button, timeMs, at, control, std::nullopt});
  }
  bool userMove(Point at, bool leftButtonHeld = false) { return deliverMotion(at, leftButtonHeld, false); }
  using WindowBase::hasPointerHandler;

  Journal journal;
  std::shared_ptr<WebView> contentView;
  bool visible = false;
  bool key = false;
  bool miniaturized = false;
  int orderFrontCount = 0;
  int centerCount = 0;
  // Times the click-through state reached the desktop.
  int inputShapeWrites = 0;
  DoubleClickSettings doubleClick;

 protected:
  void applyTitle() override {}
  void applyFrame(const Rect&) override {}
  void applyShow(ShowKind kind) override {
    visible = true;
    if (kind == ShowKind::Key) key = true;
    ++orderFrontCount;
    journal->push_back("orderFront:" + options().title);
  }
  void applyHide() override {
    visible = false;
    key = false;
  }
  bool isShown() const override { return visible; }
  void applyIgnoresMouse() override { ++inputShapeWrites; }
  void applyParent(WindowBase*) override {}
  DoubleClickSettings doubleClickSettings() const override { return doubleClick; }
};

class FakeWebView final : public WebViewBase {
 public:
  FakeWebView(WebViewConfiguration configuration, Rect frame, Journal journal)
      : WebViewBase(std::move(configuration)), journal(std::move(journal)), frame_(frame) {}
  Rect bounds() const override { return Rect{0, 0, frame_.width(), frame_.height()}; }
  void loadFileUrl(const std::string& fileUrl, const std::string& readAccessPath) override;
  void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
  void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) override;
  void callAsyncJavaScript(const std::string& body, std::function<void(ScriptResult)> completion) override;
  void setDrawsBackground(bool draws) override { drawsBackground = draws; }

  void setSize(Size size) { frame_.size = size; }
  // Delivers a message as the page would post it (main frame, the loaded page's URL by default).
  void postFromPage(const Json& body);
  void postMessage(const ScriptMessage& message) { deliverScriptMessage(message); }
  // The page's content process dies.
  void terminateContentProcess() { contentProcessTerminated(); }
  // Whether the navigation policy lets a navigation go ahead.
  bool navigate(const NavigationAction& action) const { return allowsNavigation(action); }
  // The payloads of every message posted to a channel so far.
  std::vector<Json> received(const std::string& channel) const;

  Journal journal;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, std::string>> loads;  // (url, read access)
  bool drawsBackground = true;
  // Async calls waiting for a test to complete them.
  std::vector<std::pair<std::string, std::function<void(ScriptResult)>>> asyncCalls;

 private:
  Rect frame_;
};

class FakeMenuItem final : public MenuItemBase {
 public:
  FakeMenuItem(std::string title, std::string key, unsigned modifiers, std::function<void()> action, std::string selector)
      : MenuItemBase(std::move(title), std::move(key), modifiers, std::move(action), std::move(selector)) {}
  // The user picks the item.
  void activate() { (void)runAction(); }

 protected:
  void applyTitle() override {}
};

class FakeMenu final : public MenuBase {
 public:
  explicit FakeMenu(std::string title) : title(std::move(title)) {}
  std::string title;

 protected:
  std::shared_ptr<MenuItemBase> makeItem(const std::string& title, const std::string& keyEquivalent,
                                         unsigned modifiers, std::function<void()> action,
                                         const std::string& selector) override {
    return std::make_shared<FakeMenuItem>(title, keyEquivalent, modifiers, std::move(action), selector);
  }
  void appendItem(MenuItemBase&) override {}
  void appendSeparator() override {}
  void appendSubmenu(const std::string&, MenuBase*) override {}
};

class FakeStatusItem final : public StatusItem {
 public:
  void setTitle(const std::string& t) override { title = t; }
  void setMenu(std::shared_ptr<Menu> m) override { menu = std::move(m); }
  std::string title;
  std::shared_ptr<Menu> menu;
};

// File dialogs the test answers: each request waits in `requests` until
// `answer` finishes the oldest one.
class FakeFileDialogs final : public FileDialogs {
 public:
  struct Request {
    bool save = false;
    Window* parent = nullptr;
    std::string title;
    std::string proposedName;
    std::function<void(FileChoice)> completion;
  };
  void openJsonFile(Window* parent, const std::string& title, std::function<void(FileChoice)> completion) override {
    requests.push_back({false, parent, title, {}, std::move(completion)});
  }
  void saveJsonFile(Window* parent, const std::string& title, const std::string& proposedName,
                    std::function<void(FileChoice)> completion) override {
    requests.push_back({true, parent, title, proposedName, std::move(completion)});
  }
  // The user finishes the oldest dialog still shown; false when none is.
  bool answer(const FileChoice& choice) {
    if (requests.empty()) return false;
    auto completion = std::move(requests.front().completion);
    requests.erase(requests.begin());
    if (completion) completion(choice);
    return true;
  }
  std::vector<Request> requests;
};

class FakePlatform final : public Platform {
 public:
  Application& application() override { return app; }
  Dispatch& dispatch() override { return queues; }
  ProcessInfo& processInfo() override { return process; }
  Bundle& bundle() override { return bundleInfo; }
  Screens& screens() override { return screenList; }
  WindowList& windowList() override { return windows; }
  Pointer& pointer() override { return pointerState; }
  SystemEvents& systemEvents() override { return events; }
  PreferencesProvider& preferences() override { return defaults; }
  SecretStore& secretStore() override { return secrets; }
  FileDialogs& fileDialogs() override { return dialogs; }
  std::shared_ptr<Window> makeWindow(const WindowOptions& options) override;
  std::shared_ptr<WebView> makeWebView(const WebViewConfiguration& configuration, Rect frame) override;
  std::shared_ptr<Menu> makeMenu(const std::string& title) override;
  std::shared_ptr<StatusItem> makeStatusItem() override;

  FakePlatform();
  FakeMainQueue& mainQueue() { return queues.fakeMain(); }
  const std::vector<std::string>& journal() const { return *app.journal; }

  FakeApplication app;
  FakeDispatch queues;
  FakeProcessInfo process;
  FakeBundle bundleInfo;
  FakeScreens screenList;
  FakeWindowList windows;
  FakePointer pointerState;
  FakeSystemEvents events;
  FakePreferencesProvider defaults;
  FakeSecretStore secrets;
  FakeFileDialogs dialogs;
  bool hasStatusBar = true;

  std::vector<std::shared_ptr<FakeWindow>> madeWindows;
  std::vector<std::shared_ptr<FakeWebView>> madeWebViews;
  std::vector<std::shared_ptr<FakeStatusItem>> madeStatusItems;
};

}  // namespace vobbin::platform::fake
