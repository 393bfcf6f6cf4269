// Visibility, suspension and presence: showing and hiding the pet, the pause
// while the machine sleeps or the session is locked, the screen changes, the
// frame-rate activity, the host tick and the daily visible time reported to
// the cloud service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/lazy_services.h"
#include "platform/platform.h"

namespace vobbin {

class ChatWindow;
class PetPage;
class PetPanel;
class PetRoaming;
class SettingsWindow;

class Visibility {
 public:
  struct Neighbours {
    PetPanel& panel;
    PetPage& page;
    SettingsWindow& settings;
    ChatWindow& chat;
    PetRoaming& roaming;
  };
  Visibility(platform::Platform& platform, LazyServices& services);
  void connect(const Neighbours& neighbours);

  // ---- menu commands ----
  void showPet();
  void hidePet();
  void openDemo();
  void quietToday();
  void unmute();
  void checkForUpdatesMenu();

  // ---- system notifications ----
  void suspend(const std::string& notificationName);
  void resume(const std::string& notificationName);
  void screensChanged();
  // "system", "display", "session" or "lock".
  static std::string suspensionReason(const std::string& notificationName);

  // ---- host services ----
  // Ends any press, then every page timer.
  void cancelAll();
  void updatePresentationActivity();
  // The 1 s host timer: reads the display state, counts one visible second
  // and sends the tick. Only this counts presence: the other ticks (show,
  // resume, the page's ready) come at moments, not after a second.
  void onTickTimer();
  // Sends the tick to a ready pet page.
  void tick(bool resumed);
  // Reports the day's visible seconds (every 180 s, or now when forced);
  // true when a report went out, and then `reported` runs once it is answered.
  bool flushCloudPresence(bool force, std::function<void()> reported = {});
  // A cloud sign-in: today becomes the day counted (a count left from
  // another day starts again at 0, never reported as today's), then the
  // count is reported at once.
  void presenceAfterSignIn();
  std::string localDayString() const;

  bool hidden() const { return hidden_; }
  bool suspended() const { return suspended_; }
  // Neither hidden nor suspended.
  bool isActive() const { return !hidden_ && !suspended_; }
  int64_t presenceSecondsToday() const { return presenceSecondsToday_; }

  // For tests: what hiding and suspending will set.
  void setStateForTesting(bool hidden, bool suspended);

 private:
  Neighbours& n() { return *neighbours_; }
  void countPresenceSecond();
  // The panel no longer takes the pointer.
  void makePanelClickThrough();

  platform::Platform& platform_;
  LazyServices& services_;
  std::optional<Neighbours> neighbours_;

  bool hidden_ = false;
  bool suspended_ = false;
  std::set<std::string> suspensionReasons_;
  std::string presenceDay_;
  int64_t presenceSecondsToday_ = 0;
  int64_t lastReportedPresenceSeconds_ = 0;
  std::unique_ptr<platform::ActivityToken> presentationActivity_;
};

}  // namespace vobbin
