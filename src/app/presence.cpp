// Visibility, suspension, the presentation activity, the host tick and the
// daily visible-time report.
#include "app/pet_delegate.h"
#include "common/timeutil.h"

namespace vobbin {

namespace {
// Seconds of visible time that must build up before an unforced report.
constexpr int64_t kPresenceReportStep = 180;
constexpr const char* kPresentationReason = "Display the selected pet animation at its authored frame rate";
}  // namespace

// Both halves of a pair, such as sleep and wake, give the same reason. Any name not listed falls
// through to "lock".
std::string PetDelegate::suspensionReason(const std::string& name) {
  namespace n = platform::notification;
  if (name == n::kWillSleep || name == n::kDidWake) return "system";
  if (name == n::kScreensDidSleep || name == n::kScreensDidWake) return "display";
  if (name == n::kSessionDidResignActive || name == n::kSessionDidBecomeActive) return "session";
  return "lock";
}

// The jobs are moved out before any is cancelled, so a cancel that reaches back into the map
// cannot disturb this loop.
void PetDelegate::cancelAll() {
  cancelPointer();
  auto pending = std::move(jobs);
  jobs.clear();
  for (auto& [channel, item] : pending) {
    if (item) item->cancel();
  }
}

void PetDelegate::updatePresentationActivity() {
  bool wanted = (runPresentation || animationActivity || cursorTrackActive) && !hidden && !suspended;
  if (wanted && !presentationActivity) {
    presentationActivity = platform_.processInfo().beginActivity(kPresentationReason);
  } else if (!wanted && presentationActivity) {
    presentationActivity.reset();
  }
}

std::string PetDelegate::localDayString() const {
  return dayKey(millisecondsFromSeconds(platform_.dispatch().main().wallClock()));
}

// Each counted tick adds one second, so the total relies on ticks a second apart. On a new day the
// flush must precede the reset, or the old day's seconds would be lost. Counting does not wait for
// the page to be ready.
void PetDelegate::tick(bool resumed) {
  if (!hidden && !suspended && !isSelfTestLaunch() && chatClient().hasCloudSession()) {
    std::string today = localDayString();
    if (today != presenceDay) {
      flushCloudPresence(true);
      presenceDay = today;
      presenceSecondsToday = 0;
      lastReportedPresenceSeconds = 0;
    }
    presenceSecondsToday += 1;
    flushCloudPresence(false);
  }
  if (!ready) return;
  Json snapshot = {
      {"now", platform_.dispatch().main().wallClock() * 1000.0},
      {"idleSeconds", platform_.pointer().idleSeconds()},
      {"hidden", hidden},
      {"suspended", suspended},
      {"resumed", resumed},
  };
  sendPet(Json{{"type", "tick"}, {"snapshot", snapshot}});
}

// With 180 already reported, an unforced call stays quiet at 359 and reports the day's total, not
// the difference, at 360. A forced call skips that step but still sends nothing for zero seconds.
void PetDelegate::flushCloudPresence(bool force) {
  if (isSelfTestLaunch() || presenceDay.empty() || !chatClient().hasCloudSession()) return;
  int64_t s = presenceSecondsToday;
  int64_t r = lastReportedPresenceSeconds;
  if (!force && s - r < kPresenceReportStep) return;
  if ((force && s > 0) || r < s) {
    lastReportedPresenceSeconds = s;
    chatClient().reportCloudPresence(presenceDay, s);
  }
}

void PetDelegate::quietToday() { sendPet(Json{{"type", "quiet"}, {"today", true}}); }

void PetDelegate::unmute() { sendPet(Json{{"type", "unmute"}}); }

}  // namespace vobbin
