// Launch, shutdown and the quit paths.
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
}  // namespace

void PetDelegate::applicationDidFinishLaunching() {
  auto& queue = platform_.dispatch().main();
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  const bool selfTest = services_.isSelfTestLaunch();

  // 1. Frame seeding, off the main thread.
  if (!selfTest) {
    std::shared_ptr<AssetService> assets = services_.assetStore();  // kept alive for the task
    platform_.dispatch().global(platform::QualityOfService::Utility).async([assets] { assets->seedFromBundleIfNeeded(); });
  }

  // 2. Roaming switch.
  if (services_.preferences().hasObject("roamEnabled")) {
    roaming_->roamPlanner().setEnabled(services_.preferences().boolValue("roamEnabled"), queue.uptime());
  }

  // 3. Status item; 4. main menu (the roaming item's title follows step 2).
  menus_->install();

  // 5-7. Pet panel, its web view and the pointer hook.
  panel_->makePanel();
  panel_->setPage(page_->makeView());

  // 8. Position restore; 9. surface snap.
  panel_->restorePosition();
  roaming_->snapToSurface();

  // 10. Page load.
  page_->load();
  panel_->panel().orderFrontRegardless();

  // 11. Welcome.
  if (!selfTest && !services_.devModeEnabled() && !services_.chatClient().hasCloudSession()) {
    queue.postAfter(kWelcomeDelay, [weak] {
      if (auto self = weak.lock()) self->settings_->showSettingsTab("home");
    });
  }

  // 12. Update checks.
  if (!selfTest) {
    auto check = [weak] {
      if (auto self = weak.lock()) self->settings_->checkForUpdate(false);
    };
    queue.postAfter(kFirstUpdateCheckDelay, check);
    updateCheckTimer_ = queue.scheduleTimer(kUpdateCheckInterval, platform::TimerMode::Default, check);
  }

  // 13. Timers; 14. observers.
  startTimers();
  registerObservers();
}

void PetDelegate::startTimers() {
  auto& queue = platform_.dispatch().main();
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  tickTimer_ = queue.scheduleTimer(kTickInterval, platform::TimerMode::Default, [weak] {
    if (auto self = weak.lock()) self->visibility_->onTickTimer();
  });
  // Keeps running while a menu is tracked so click-through stays right.
  mouseTimer_ = queue.scheduleTimer(kMouseInterval, platform::TimerMode::Common, [weak] {
    if (auto self = weak.lock()) self->panel_->mouseTick();
  });
  windowSnapshotTimer_ = queue.scheduleTimer(kWindowSnapshotInterval, platform::TimerMode::Default, [weak] {
    if (auto self = weak.lock()) self->roaming_->refreshRoamSurfaces(true);
  });
  roamTimer_ = queue.scheduleTimer(kRoamInterval, platform::TimerMode::Default, [weak] {
    if (auto self = weak.lock()) self->roaming_->stepRoaming();
  });
}

void PetDelegate::registerObservers() {
  namespace n = platform::notification;
  using platform::NotificationCenter;
  auto& events = platform_.systemEvents();
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  auto suspender = [weak](const std::string& name) {
    if (auto self = weak.lock()) self->visibility_->suspend(name);
  };
  auto resumer = [weak](const std::string& name) {
    if (auto self = weak.lock()) self->visibility_->resume(name);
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
    if (auto self = weak.lock()) self->visibility_->screensChanged();
  });
}

void PetDelegate::applicationWillTerminate() {
  panel_->endPresentation();
  visibility_->updatePresentationActivity();
  visibility_->cancelAll();
  for (auto* timer : {&tickTimer_, &mouseTimer_, &roamTimer_, &windowSnapshotTimer_, &updateCheckTimer_}) {
    if (*timer) {
      (*timer)->invalidate();
      timer->reset();
    }
  }
  panel_->saveOrigin();
  for (const auto& bridge : {page_->bridge(), settings_->bridge(), chat_->bridge()}) {
    if (bridge) bridge->removeScriptMessageHandler();
  }
  platform_.systemEvents().removeObservers(platform::NotificationCenter::Workspace);
  platform_.systemEvents().removeObservers(platform::NotificationCenter::Distributed);
}

void PetDelegate::quit() {
  visibility_->flushCloudPresence(true);
  platform_.application().terminate();
}

}  // namespace vobbin
