// An in-memory platform for unit tests: virtual time, recorded windows and
// scripts, scripted screens, window lists, pointer and defaults.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
  void activateIgnoringOtherApps() override { ++activations; }
  void setMainMenu(std::shared_ptr<Menu> menu) override {
    mainMenu = std::move(menu);
    journal->push_back("mainMenu");
  }
  void writeStandardOutput(const std::string& text) override { standardOutput += text; }

  ApplicationDelegate* delegate() const { return delegate_; }
  Journal journal = std::make_shared<std::vector<std::string>>();
  bool terminated = false;
  int activations = 0;
  std::string standardOutput;
  std::shared_ptr<Menu> mainMenu;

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
  // Served as given, well-formed or not (WindowInfo::entry() builds sound ones).
  std::vector<WindowEntry> windows;
};

class FakePointer final : public Pointer {
 public:
  Point location() const override { return at; }
  unsigned pressedButtons() const override { return buttons; }
  double idleSeconds() const override { return idle; }
  Point at;
  unsigned buttons = 0;
  double idle = 0;
};

class FakeSystemEvents final : public SystemEvents {
 public:
  void addObserver(NotificationCenter center, const std::string& name, Handler handler) override;
  void removeObservers(NotificationCenter center) override;
  // Delivers a notification to the observers of that name; returns how many ran.
  int post(NotificationCenter center, const std::string& name);
  Journal journal = std::make_shared<std::vector<std::string>>();
  size_t observerCount(NotificationCenter center) const;

 private:
  std::multimap<std::pair<NotificationCenter, std::string>, Handler> observers_;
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

class FakeWebView;

class FakeWindow final : public Window {
 public:
  FakeWindow(WindowOptions options, Journal journal)
      : options(std::move(options)), journal(std::move(journal)), frame_(this->options.contentRect) {}
  void setTitle(const std::string& title) override { options.title = title; }
  Rect frame() const override { return frame_; }
  void setFrameOrigin(Point origin) override;
  void setFrame(Rect frame) override { frame_ = frame; }
  void setContentView(std::shared_ptr<WebView> view) override { contentView = std::move(view); }
  void orderFront() override { front(); }
  void orderFrontRegardless() override { front(); }
  void makeKeyAndOrderFront() override {
    front();
    key = true;
  }
  void orderOut() override { visible = false; key = false; }
  bool isVisible() const override { return visible; }
  bool isMiniaturized() const override { return miniaturized; }
  void deminiaturize() override { miniaturized = false; }
  void center() override { ++centerCount; }
  void setIgnoresMouseEvents(bool ignores) override { ignoresMouse = ignores; }
  bool ignoresMouseEvents() const override { return ignoresMouse; }
  void setAcceptsMouseMovedEvents(bool accepts) override { acceptsMouseMoved = accepts; }
  void addChildWindow(std::shared_ptr<Window> child) override;
  void removeChildWindow(Window& child) override;
  Window* parentWindow() const override { return parent; }
  void setWillCloseHandler(std::function<void()> handler) override { willClose = std::move(handler); }
  void setPointerHandler(std::function<bool(const PointerEvent&)> handler) override { pointer = std::move(handler); }

  // The user closes the window.
  void userClose();

  WindowOptions options;
  Journal journal;
  std::shared_ptr<WebView> contentView;
  bool visible = false;
  bool key = false;
  bool miniaturized = false;
  bool ignoresMouse = false;
  bool acceptsMouseMoved = true;
  int orderFrontCount = 0;
  int centerCount = 0;
  Window* parent = nullptr;
  std::vector<std::shared_ptr<Window>> children;
  std::function<void()> willClose;
  std::function<bool(const PointerEvent&)> pointer;

 private:
  void front() {
    visible = true;
    ++orderFrontCount;
    journal->push_back("orderFront:" + options.title);
  }
  Rect frame_;
};

class FakeWebView final : public WebView {
 public:
  FakeWebView(WebViewConfiguration configuration, Rect frame, Journal journal)
      : configuration(std::move(configuration)), journal(std::move(journal)), frame_(frame) {}
  Rect bounds() const override { return Rect{0, 0, frame_.width(), frame_.height()}; }
  void loadFileUrl(const std::string& fileUrl, const std::string& readAccessPath) override;
  void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
  void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) override;
  void callAsyncJavaScript(const std::string& body, std::function<void(ScriptResult)> completion) override;
  void removeScriptMessageHandler(const std::string& name) override { removedHandlers.push_back(name); }
  void setNavigationPolicy(std::function<bool(const NavigationAction&)> policy) override { navigation = std::move(policy); }
  void setContentProcessTerminatedHandler(std::function<void()> handler) override { terminated = std::move(handler); }
  void setDrawsBackground(bool draws) override { drawsBackground = draws; }

  void setSize(Size size) { frame_.size = size; }
  // Delivers a message as the page would post it (main frame, the loaded page's URL by default).
  void postFromPage(const Json& body);
  void postMessage(const ScriptMessage& message);
  // The JSON payloads of every channel post "window.<channel>?.receive(<json>)" so far.
  std::vector<Json> received(const std::string& channel) const;

  WebViewConfiguration configuration;
  Journal journal;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, std::string>> loads;  // (url, read access)
  std::vector<std::string> removedHandlers;
  std::function<bool(const NavigationAction&)> navigation;
  std::function<void()> terminated;
  bool drawsBackground = true;
  // Async calls waiting for a test to complete them.
  std::vector<std::pair<std::string, std::function<void(ScriptResult)>>> asyncCalls;

 private:
  Rect frame_;
};

class FakeMenuItem final : public MenuItem {
 public:
  FakeMenuItem(std::string title, std::string key, unsigned modifiers, std::function<void()> action, std::string selector)
      : key(std::move(key)), modifiers(modifiers), action(std::move(action)), selector(std::move(selector)),
        title_(std::move(title)) {}
  void setTitle(const std::string& title) override { title_ = title; }
  std::string title() const override { return title_; }
  std::string key;
  unsigned modifiers = 0;
  std::function<void()> action;
  std::string selector;

 private:
  std::string title_;
};

class FakeMenu final : public Menu {
 public:
  explicit FakeMenu(std::string title) : title(std::move(title)) {}
  std::shared_ptr<MenuItem> addItem(const std::string& title, const std::string& keyEquivalent, unsigned modifiers,
                                    std::function<void()> action, const std::string& selector) override;
  void addSeparator() override;
  void addSubmenu(const std::string& title, std::shared_ptr<Menu> submenu) override;
  std::vector<std::string> itemTitles() const override;

  struct Entry {
    std::shared_ptr<FakeMenuItem> item;  // null for a separator or a submenu
    std::string submenuTitle;
    std::shared_ptr<Menu> submenu;
  };
  std::string title;
  std::vector<Entry> entries;
};

class FakeStatusItem final : public StatusItem {
 public:
  void setTitle(const std::string& t) override { title = t; }
  void setMenu(std::shared_ptr<Menu> m) override { menu = std::move(m); }
  std::string title;
  std::shared_ptr<Menu> menu;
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
  bool hasStatusBar = true;

  std::vector<std::shared_ptr<FakeWindow>> madeWindows;
  std::vector<std::shared_ptr<FakeWebView>> madeWebViews;
  std::vector<std::shared_ptr<FakeStatusItem>> madeStatusItems;
};

}  // namespace vobbin::platform::fake
