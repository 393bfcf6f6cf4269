// Launch, shutdown and the quit paths.
#include <algorithm>

#include "app/pet_delegate.h"

namespace vobbin {

namespace {
constexpr double kWelcomeDelay = 0.45;
constexpr double kFirstUpdateCheckDelay = 2.5;
constexpr double kUpdateCheckInterval = 14400;
constexpr double kTickInterval = 1;
constexpr double kMouseInterval = 1.0 / 60;
constexpr double kWindowSnapshotInterval = 0.25;
constexpr double kRoamInterval = 1.0 / 60;
constexpr double kSnapDistance = 40;
}  // namespace

void PetDelegate::applicationDidFinishLaunching() {
  auto& queue = platform_.dispatch().main();
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  const bool selfTest = isSelfTestLaunch();

  // 1. Frame seeding, off the main thread.
  if (!selfTest) {
    assetStore();
    std::shared_ptr<AssetService> assets = assetStore_;  // kept alive for the task
    platform_.dispatch().global(platform::QualityOfService::Utility).async([assets] { assets->seedFromBundleIfNeeded(); });
  }

  // 2. Roaming switch.
  if (preferences().hasObject("roamEnabled")) {
    roamPlanner().setEnabled(preferences().boolValue("roamEnabled"), queue.uptime());
  }

  // 3. Status item; 4. main menu.
  statusItem = platform_.makeStatusItem();
  if (statusItem) statusItem->setTitle("Vobbin·视频");
  auto statusMenu = buildStatusMenu();
  if (statusItem) statusItem->setMenu(statusMenu);
  platform_.application().setMainMenu(buildMainMenu());

  // 5-7. Pet panel, its web view and the pointer hook.
  makePanel();

  // 8. Position restore; 9. surface snap.
  restorePosition();
  snapToSurface();

  // 10. Page load.
  load(browser, "index");
  panel->orderFrontRegardless();

  // 11. Welcome.
  if (!selfTest && !devModeEnabled() && !chatClient().hasCloudSession()) {
    queue.postAfter(kWelcomeDelay, [weak] {
      if (auto self = weak.lock()) self->showSettingsTab("home");
    });
  }

  // 12. Update checks.
  if (!selfTest) {
    auto check = [weak] {
      if (auto self = weak.lock()) self->updater().check(self->chatClient().cloudSessionToken(), false);
    };
    queue.postAfter(kFirstUpdateCheckDelay, check);
    updateCheckTimer = queue.scheduleTimer(kUpdateCheckInterval, platform::TimerMode::Default, check);
  }

  // 13. Timers; 14. observers.
  startTimers();
  registerObservers();
}

void PetDelegate::makePanel() {
  platform::WindowOptions options;
  options.style = platform::WindowStyle::Panel;
  options.contentRect = Rect{0, 0, 340, 365};
  options.title = "Vobbin·视频动作版";
  options.floating = true;
  options.allWorkspaces = true;
  options.skipTaskbar = true;
  options.closable = false;
  options.miniaturizable = false;
  options.resizable = false;
  panel = platform_.makeWindow(options);
  panel->setAcceptsMouseMovedEvents(false);
  panel->setIgnoresMouseEvents(true);

  auto config = configuration();
  config.drawsBackground = false;
  browser = platform_.makeWebView(config, options.contentRect);
  catRect = Rect{98, 194, 144, 156};
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  browser->setNavigationPolicy([weak](const platform::NavigationAction& action) {
    auto self = weak.lock();
    return self && self->decidePolicy(action);
  });
  platform::WebView* view = browser.get();
  browser->setContentProcessTerminatedHandler([weak, view] {
    if (auto self = weak.lock()) self->webViewWebContentProcessDidTerminate(view);
  });
  panel->setContentView(browser);

  panel->setPointerHandler([weak](const platform::PointerEvent& event) {
    auto self = weak.lock();
    return self ? self->handlePointer(event) : false;
  });
}

void PetDelegate::restorePosition() {
  auto& defaults = preferences();
  if (defaults.hasObject("windowOriginX")) {
    panel->setFrameOrigin(Point{defaults.doubleValue("windowOriginX"), defaults.doubleValue("windowOriginY")});
  } else if (auto screen = platform_.screens().main()) {
    const Rect& visible = screen->visibleFrame;
    panel->setFrameOrigin(Point{visible.maxX() - 360, visible.minY() + 24});
  }
  if (defaults.hasObject("windowPawX")) {
    setPaw(Point{defaults.doubleValue("windowPawX"), panel->frame().minY() + petMetrics().pawInPanel.y});
  }
}

void PetDelegate::snapToSurface() {
  clampPosition();
  refreshRoamSurfaces(false);
  Point paw = pawPoint();
  if (auto surface = snapSurface(paw, kSnapDistance)) {
    selectedSurface = surface;
    setPaw(Point{std::clamp(paw.x, surface->minX, surface->maxX), surface->y});
  } else {
    anchorToBottom();
  }
}

void PetDelegate::startTimers() {
  auto& queue = platform_.dispatch().main();
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  tickTimer = queue.scheduleTimer(kTickInterval, platform::TimerMode::Default, [weak] {
    if (auto self = weak.lock()) self->tick(false);
  });
  // Keeps running while a menu is tracked so click-through stays right.
  mouseTimer = queue.scheduleTimer(kMouseInterval, platform::TimerMode::Common, [weak] {
    if (auto self = weak.lock()) {
      self->mouseTickCounter = (self->mouseTickCounter + 1) % 8;
      self->updateMousePassthrough(self->mouseTickCounter == 0);
    }
  });
  windowSnapshotTimer = queue.scheduleTimer(kWindowSnapshotInterval, platform::TimerMode::Default, [weak] {
    if (auto self = weak.lock()) self->refreshRoamSurfaces(true);
  });
  roamTimer = queue.scheduleTimer(kRoamInterval, platform::TimerMode::Default, [weak] {
    if (auto self = weak.lock()) self->stepRoaming();
  });
}

void PetDelegate::registerObservers() {
  namespace n = platform::notification;
  using platform::NotificationCenter;
  auto& events = platform_.systemEvents();
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  auto suspender = [weak](const std::string& name) {
    if (auto self = weak.lock()) self->suspend(name);
  };
  auto resumer = [weak](const std::string& name) {
    if (auto self = weak.lock()) self->resume(name);
  };
  for (const char* name : {n::kWillSleep, n::kScreensDidSleep, n::kSessionDidResignActive}) {
    events.addObserver(NotificationCenter::Workspace, name, suspender);
  }
  for (const char* name : {n::kDidWake, n::kScreensDidWake, n::kSessionDidBecomeActive}) {
    events.addObserver(NotificationCenter::Workspace, name, resumer);
  }
  events.addObserver(NotificationCenter::Distributed, n::kScreenIsLocked, suspender);
  events.addObserver(NotificationCenter::Distributed, n::kScreenIsUnlocked, resumer);
  events.addObserver(NotificationCenter::Default, n::kScreenParametersChanged, [weak](const std::string&) {
    if (auto self = weak.lock()) self->screensChanged();
  });
}

void PetDelegate::applicationWillTerminate() {
  runPresentation = false;
  animationActivity = false;
  updatePresentationActivity();
  cancelAll();
  for (auto* timer : {&tickTimer, &mouseTimer, &roamTimer, &windowSnapshotTimer, &updateCheckTimer}) {
    if (*timer) {
      (*timer)->invalidate();
      timer->reset();
    }
  }
  saveOrigin();
  for (const auto& view : {browser, settingsBrowser, chatBrowser}) {
    if (view) view->removeScriptMessageHandler("native");
  }
  platform_.systemEvents().removeObservers(platform::NotificationCenter::Workspace);
  platform_.systemEvents().removeObservers(platform::NotificationCenter::Distributed);
}

void PetDelegate::quit() {
  flushCloudPresence(true);
  platform_.application().terminate();
}

}  // namespace vobbin
