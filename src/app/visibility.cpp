#include "app/visibility.h"

#include "app/pet_page.h"
#include "app/pet_panel.h"
#include "app/settings_window.h"
#include "common/timeutil.h"

namespace vobbin {

namespace {
constexpr int64_t kPresenceReportStep = 180;
constexpr const char* kPresentationReason = "Display the selected pet animation at its authored frame rate";
}  // namespace

Visibility::Visibility(platform::Platform& platform, LazyServices& services)
    : platform_(platform), services_(services) {}

void Visibility::connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

// Waiting for the visibility rules: the pet stays as it is.
void Visibility::showPet() {}
void Visibility::hidePet() {}
void Visibility::openDemo() {}
void Visibility::suspend(const std::string&) {}
void Visibility::resume(const std::string&) {}
void Visibility::screensChanged() {}

void Visibility::quietToday() { n().page.sendPet(Json{{"type", "quiet"}, {"today", true}}); }

void Visibility::unmute() { n().page.sendPet(Json{{"type", "unmute"}}); }

void Visibility::checkForUpdatesMenu() {
  n().settings.showSettingsTab("home");
  n().settings.checkForUpdate(true);
}

std::string Visibility::suspensionReason(const std::string& name) {
  namespace n = platform::notification;
  if (name == n::kWillSleep || name == n::kDidWake) return "system";
  if (name == n::kScreensDidSleep || name == n::kScreensDidWake) return "display";
  if (name == n::kSessionDidResignActive || name == n::kSessionDidBecomeActive) return "session";
  return "lock";
}

void Visibility::cancelAll() {
  n().panel.cancelPointer();
  n().page.cancelTimers();
}

void Visibility::updatePresentationActivity() {
  bool wanted = n().panel.wantsFullFrameRate() && isActive();
  if (wanted && !presentationActivity_) {
    presentationActivity_ = platform_.processInfo().beginActivity(kPresentationReason);
  } else if (!wanted && presentationActivity_) {
    presentationActivity_.reset();
  }
}

std::string Visibility::localDayString() const {
  return localDayKey(millisecondsFromSeconds(platform_.dispatch().main().wallClock()));
}

void Visibility::tick(bool resumed) {
  if (isActive() && !services_.isSelfTestLaunch() && services_.chatClient().hasCloudSession()) {
    std::string today = localDayString();
    if (today != presenceDay_) {
      flushCloudPresence(true);
      presenceDay_ = today;
      presenceSecondsToday_ = 0;
      lastReportedPresenceSeconds_ = 0;
    }
    presenceSecondsToday_ += 1;
    flushCloudPresence(false);
  }
  if (!n().page.isReady()) return;
  Json snapshot = {
      {"now", platform_.dispatch().main().wallClock() * 1000.0},
      {"idleSeconds", platform_.pointer().idleSeconds()},
      {"hidden", hidden_},
      {"suspended", suspended_},
      {"resumed", resumed},
  };
  n().page.sendPet(Json{{"type", "tick"}, {"snapshot", snapshot}});
}

void Visibility::flushCloudPresence(bool force) {
  if (services_.isSelfTestLaunch() || presenceDay_.empty() || !services_.chatClient().hasCloudSession()) return;
  int64_t s = presenceSecondsToday_;
  int64_t r = lastReportedPresenceSeconds_;
  if (!force && s - r < kPresenceReportStep) return;
  if ((force && s > 0) || r < s) {
    lastReportedPresenceSeconds_ = s;
    services_.chatClient().reportCloudPresence(presenceDay_, s);
  }
}

void Visibility::presenceAfterSignIn() {
  std::string today = localDayString();
  if (presenceDay_ != today) {
    presenceDay_ = today;
    presenceSecondsToday_ = 0;
    lastReportedPresenceSeconds_ = 0;
  }
  flushCloudPresence(true);
}

void Visibility::setStateForTesting(bool hidden, bool suspended) {
  hidden_ = hidden;
  suspended_ = suspended;
}

}  // namespace vobbin
