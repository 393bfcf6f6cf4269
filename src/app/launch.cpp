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
// The pointer checks sleep only after a full round of eight steps found
// nothing to do, so every wake refreshes the menu viewport once and sees a
// missed release twice.
constexpr int kPointerSettleSteps = 8;
// How long quitting waits for the day's visible time to reach the service.
constexpr double kQuitReportWait = 2;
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

std::unique_ptr<WakeGate> PetDelegate::makeGate(double interval, platform::TimerMode mode, int settleSteps,
                                                WakeGate::Answer (*ask)(PetDelegate&), void (*step)(PetDelegate&),
                                                bool (PetDelegate::*watch)(bool parked)) {
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  WakeGate::Options options;
  options.interval = interval;
  options.mode = mode;
  options.settleSteps = settleSteps;
  options.ask = [weak, ask] {
    auto self = weak.lock();
    return self ? ask(*self) : WakeGate::Answer{};
  };
  options.step = [weak, step] {
    if (auto self = weak.lock()) step(*self);
  };
  // A timer without a wake source sleeps until its question or deadline turns.
  options.parking = [weak, watch](bool parked) {
    auto self = weak.lock();
    return self && (!watch || (self.get()->*watch)(parked));
  };
  auto gate = std::make_unique<WakeGate>(platform_.dispatch().main(), std::move(options));
  gate->start();
  return gate;
}

void PetDelegate::startTimers() {
  auto& queue = platform_.dispatch().main();
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  tickTimer_ = queue.scheduleTimer(kTickInterval, platform::TimerMode::Default, [weak] {
    if (auto self = weak.lock()) self->visibility_->onTickTimer();
  });
  // Keeps running while a menu is tracked so click-through stays right.
  // Sleeps while the panel says no step could change anything (a walk far
  // from the pointer included); motion and buttons wake it.
  mouseTimer_ = makeGate(
      kMouseInterval, platform::TimerMode::Common, kPointerSettleSteps,
      [](PetDelegate& d) {
        return WakeGate::Answer{d.panel_->needsPointerChecks(d.roaming_->walking()), std::nullopt};
      },
      [](PetDelegate& d) { d.panel_->mouseTick(); }, &PetDelegate::watchPointer);
  // Sleeps while the windows stay as they are; their changes wake it.
  windowSnapshotTimer_ = makeGate(
      kWindowSnapshotInterval, platform::TimerMode::Default, 1,
      [](PetDelegate& d) { return WakeGate::Answer{d.roaming_->needsSurfaceRefresh(), std::nullopt}; },
      [](PetDelegate& d) { d.roaming_->refreshRoamSurfaces(true); }, &PetDelegate::watchWindows);
  // Sleeps between walks until the roaming says a step is due.
  roamTimer_ = makeGate(
      kRoamInterval, platform::TimerMode::Default, 1,
      [](PetDelegate& d) { return WakeGate::Answer{d.roaming_->needsWalkSteps(), d.roaming_->nextWalkDeadline()}; },
      [](PetDelegate& d) { d.roaming_->stepRoaming(); }, nullptr);
}

bool PetDelegate::watchPointer(bool parked) {
  if (!parked) return platform_.pointer().setMotionObserver(nullptr);
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  return platform_.pointer().setMotionObserver([weak] {
    if (auto self = weak.lock(); self && self->mouseTimer_) self->mouseTimer_->wake();
  });
}

bool PetDelegate::watchWindows(bool parked) {
  if (!parked) return platform_.windowList().setChangeObserver(nullptr);
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  return platform_.windowList().setChangeObserver([weak] {
    if (auto self = weak.lock(); self && self->windowSnapshotTimer_) self->windowSnapshotTimer_->wake();
  });
}

void PetDelegate::stopTimers() {
  for (auto* timer : {&tickTimer_, &updateCheckTimer_}) {
    if (*timer) {
      (*timer)->invalidate();
      timer->reset();
    }
  }
  for (auto* gate : {&mouseTimer_, &windowSnapshotTimer_, &roamTimer_}) {
    if (*gate) {
      (*gate)->stop();
      gate->reset();
    }
  }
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
  if (shutDown_) return;
  shutDown_ = true;
  if (quitDeadline_) quitDeadline_->cancel();
  panel_->endPresentation();
  visibility_->updatePresentationActivity();
  visibility_->cancelAll();
  stopTimers();
  panel_->saveOrigin();
  for (const auto& bridge : {page_->bridge(), settings_->bridge(), chat_->bridge()}) {
    if (bridge) bridge->removeScriptMessageHandler();
  }
  platform_.systemEvents().removeObservers(platform::NotificationCenter::Workspace);
  platform_.systemEvents().removeObservers(platform::NotificationCenter::Distributed);
}

void PetDelegate::applicationDisplayLost() {
  // The process ends right after: no timer fires again, and the pages and
  // windows are beyond reach. The activity and the position need no display.
  if (shutDown_) return;
  shutDown_ = true;
  panel_->endPresentation();
  visibility_->updatePresentationActivity();
  panel_->saveOrigin();
}

void PetDelegate::quit() {
  if (quitting_ || shutDown_) return;
  quitting_ = true;
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  // Whichever comes first, the answer or the 2 s, ends the process.
  auto terminate = [weak] {
    if (auto self = weak.lock(); self && !self->shutDown_) self->platform_.application().terminate();
  };
  if (!visibility_->flushCloudPresence(true, terminate)) {
    platform_.application().terminate();
    return;
  }
  // The last report may take a moment: the pet leaves at once, the process
  // when the service answered, or after 2 s without an answer.
  panel_->panel().orderOut();
  quitDeadline_ = platform_.dispatch().main().postAfter(kQuitReportWait, terminate);
}

}  // namespace vobbin
