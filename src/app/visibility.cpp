/*
 * Decides whether the pet is on screen and active, and keeps the panel, roaming, timers and pet
 * page in step with that. Showing, hiding, suspending and resuming change the state flags first
 * and then update the others, ending with a tick that gives the pet page the new state. A timer
 * drives further ticks and counts the seconds of presence, which are reported to the cloud as a
 * running total for the day.
 */
#include "app/visibility.h"

#include "app/chat_window.h"
#include "app/pet_page.h"
#include "app/pet_panel.h"
#include "app/pet_roaming.h"
#include "app/settings_window.h"
#include "common/timeutil.h"

namespace vobbin {

namespace {
// In seconds: an unforced report waits until at least 180 have been added since the last one.
constexpr int64_t kPresenceReportStep = 180;
constexpr const char* kPresentationReason = "Display the selected pet animation at its authored frame rate";
}  // namespace

Visibility::Visibility(platform::Platform& platform, LazyServices& services)
    : platform_(platform), services_(services) {}

void Visibility::connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

void Visibility::showPet() {
  if (n().settings.updateLocked()) {
    n().settings.showSettingsTab("home");
    return;
  }
  PetRoaming& roaming = n().roaming;
  hidden_ = false;
  updatePresentationActivity();
  n().panel.clampPosition();
  roaming.refreshRoamSurfaces(true);
  // With a walk still active the re-anchor stays deferred until it stops; without one nothing
  // would trigger it later, so it is settled now.
  if (roaming.reanchorAfterStop() && !roaming.roamPlanner().activeSequence()) roaming.settleDeferredReanchor();
  // The bottom is the fallback for a pet that stands on no surface, unless the user put it off the
  // edge or a re-anchor is still to come.
  if (!roaming.selectedSurface() && !roaming.offEdgeByUser() && !roaming.reanchorAfterStop()) {
    roaming.anchorToBottom();
  }
  // While a re-anchor waits for a walk to stop, the panel is left as it is.
  if (!roaming.reanchorAfterStop()) n().panel.panel().orderFrontRegardless();
  n().panel.updateMousePassthrough(true);
  tick(true);
  n().settings.pushHomeChatState();
}

void Visibility::hidePet() {
  // Set first, because the steps below read it.
  hidden_ = true;
  updatePresentationActivity();
  n().roaming.interruptWalk();
  n().chat.closeChatWindow();
  makePanelClickThrough();
  n().panel.panel().orderOut();
  // The panel stays out: the re-anchor sees the pet hidden.
  n().roaming.settleDeferredReanchor();
  cancelAll();
  tick(false);
  n().settings.pushHomeChatState();
}

void Visibility::openDemo() {
  if (n().settings.updateLocked()) {
    n().settings.showSettingsTab("home");
    return;
  }
  n().roaming.interruptWalk();
  showPet();
  n().page.sendPet(Json{{"type", "openDemo"}});
}

void Visibility::suspend(const std::string& name) {
  // Sends what has been counted so far, even below the step, as the suspension may last long.
  flushCloudPresence(true);
  // Reasons are kept as a set because they overlap. If the machine sleeps while locked, the set
  // holds "system" and "lock"; waking removes "system", and the pet stays suspended until the
  // unlock. A repeated notification adds nothing.
  suspensionReasons_.insert(suspensionReason(name));
  suspended_ = true;
  updatePresentationActivity();
  n().roaming.interruptWalk();
  // The panel stays on screen but lets every click through.
  makePanelClickThrough();
  n().roaming.settleDeferredReanchor();
  cancelAll();
  tick(false);
}

void Visibility::resume(const std::string& name) {
  suspensionReasons_.erase(suspensionReason(name));
  suspended_ = !suspensionReasons_.empty();
  updatePresentationActivity();
  n().panel.clampPosition();
  n().roaming.refreshRoamSurfaces(true);
  // A re-anchor during the suspension ordered the panel out, and nothing
  // else would bring a pet back that nobody hid.
  platform::Window& panel = n().panel.panel();
  if (!suspended_ && !hidden_ && !n().roaming.reanchorAfterStop() && !panel.isVisible()) panel.orderFrontRegardless();
  // While another reason remains, the page is told of a plain tick and not of a resumption.
  tick(!suspended_);
}

void Visibility::screensChanged() {
  n().roaming.interruptWalk();
  n().panel.clampPosition();
  n().roaming.refreshRoamSurfaces(true);
  n().roaming.settleDeferredReanchor();
  // Saved last, so the stored origin is the one the clamping and re-anchoring arrived at.
  n().panel.saveOrigin();
}

void Visibility::makePanelClickThrough() {
  platform::Window& panel = n().panel.panel();
  panel.setIgnoresMouseEvents(true);
  panel.setAcceptsMouseMovedEvents(false);
}

void Visibility::quietToday() { n().page.sendPet(Json{{"type", "quiet"}, {"today", true}}); }

void Visibility::unmute() { n().page.sendPet(Json{{"type", "unmute"}}); }

void Visibility::checkForUpdatesMenu() {
  n().settings.showSettingsTab("home");
  n().settings.checkForUpdate(true);
}

// Maps the start and end notification of a suspension to one key, so that `resume` removes what
// `suspend` inserted. Any name not listed counts as "lock". Inside this function `n` is the
// namespace, not the neighbours' accessor.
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

// Must run after each change of the hidden or suspended state. Repeated calls are harmless: an
// activity is begun just when none is held, and released once it is no longer wanted.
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

void Visibility::onTickTimer() {
  platform_.systemEvents().poll();
  countPresenceSecond();
  tick(false);
}

void Visibility::countPresenceSecond() {
  if (!isActive() || services_.isSelfTestLaunch() || !services_.chatClient().hasCloudSession()) return;
  std::string today = localDayString();
  if (today != presenceDay_) {
    // The old day's remainder must go out before `presenceDay_` changes, since the report is filed
    // under that day. On the first count the day is still empty and the flush sends nothing. The
    // current second then counts towards the new day.
    flushCloudPresence(true);
    presenceDay_ = today;
    presenceSecondsToday_ = 0;
    lastReportedPresenceSeconds_ = 0;
  }
  presenceSecondsToday_ += 1;
  flushCloudPresence(false);
}

void Visibility::tick(bool resumed) {
  // A page that is not ready misses the tick; nothing is queued.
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

// Reports the day's total, not the increase. With 200 seconds counted and 180 reported, an
// unforced call sends nothing and a forced one sends 200. When it returns false, `reported` is
// never called, so the caller must go on by itself.
bool Visibility::flushCloudPresence(bool force, std::function<void()> reported) {
  if (services_.isSelfTestLaunch() || presenceDay_.empty() || !services_.chatClient().hasCloudSession()) return false;
  int64_t s = presenceSecondsToday_;
  int64_t r = lastReportedPresenceSeconds_;
  if (!force && s - r < kPresenceReportStep) return false;
  // A forced call repeats an unchanged total as long as it is above zero; an unforced one needs
  // something new.
  if (!((force && s > 0) || r < s)) return false;
  // Noted before the answer is known, so later ticks do not send the same total again. If this
  // report fails, the next one covers its seconds, being a total.
  lastReportedPresenceSeconds_ = s;
  services_.chatClient().reportCloudPresence(presenceDay_, s, std::move(reported));
  return true;
}

void Visibility::presenceAfterSignIn() {
  std::string today = localDayString();
  // Seconds already counted today are kept and reported under the new session. On a new day the
  // count starts at 0, and the forced flush below sends nothing.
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
