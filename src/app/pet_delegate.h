// The pet host: the one application delegate. It launches, shuts down and
// quits (with the host's five timers and its notification observers; the two
// 1/60 s timers sleep while their owners say a step could change nothing,
// see wake_gate.h), keeps
// the companion-state store and the lazy services, and makes and wires the
// components that own the rest: the pet panel and page, visibility, the
// settings and chat windows, roaming, the menus and the self-test.
#pragma once

#include <memory>
#include <string>

#include "app/any_page_messages.h"
#include "app/chat_window.h"
#include "app/lazy_services.h"
#include "app/local_store.h"
#include "app/menus.h"
#include "app/pet_page.h"
#include "app/pet_panel.h"
#include "app/pet_roaming.h"
#include "app/self_test.h"
#include "app/services.h"
#include "app/settings_window.h"
#include "app/visibility.h"
#include "app/wake_gate.h"
#include "app/web_hosting.h"
#include "platform/platform.h"

namespace vobbin {

class PetDelegate final : public platform::ApplicationDelegate, public std::enable_shared_from_this<PetDelegate> {
 public:
  // Makes the store (which reads the companion-state files) and the
  // components; nothing else happens before launch.
  PetDelegate(platform::Platform& platform, HostServices services);
  ~PetDelegate() override;
  PetDelegate(const PetDelegate&) = delete;
  PetDelegate& operator=(const PetDelegate&) = delete;

  void applicationDidFinishLaunching() override;
  // The shutdown steps, once; also when the system asked for the end (a
  // signal, the session's end), which reports nothing.
  void applicationWillTerminate() override;
  // The display is gone: saves what needs no display.
  void applicationDisplayLost() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  bool applicationShouldTerminateAfterLastWindowClosed() override;
  // Reports the day's visible time, then terminates once the report is
  // answered, at most 2 s later.
  void quit();

  // The host's parts, for the entry point's tests.
  const LocalStore& store() const { return store_; }
  LazyServices& services() { return services_; }
  WebHosting& webHosting() { return web_; }
  PetPanel& petPanel() { return *panel_; }
  PetPage& petPage() { return *page_; }
  Visibility& visibility() { return *visibility_; }
  SettingsWindow& settings() { return *settings_; }
  ChatWindow& chat() { return *chat_; }
  PetRoaming& roaming() { return *roaming_; }
  HostMenus& menus() { return *menus_; }
  SelfTest& selfTest() { return *selfTest_; }

 private:
  void startTimers();
  void stopTimers();
  void registerObservers();
  // A repeating timer that sleeps while `ask` finds nothing to do (wake_gate.h).
  std::unique_ptr<WakeGate> makeGate(double interval, platform::TimerMode mode, int settleSteps,
                                     WakeGate::Answer (*ask)(PetDelegate&), void (*step)(PetDelegate&),
                                     bool (PetDelegate::*watch)(bool parked));
  // The sources that wake the sleeping timers: pointer motion and buttons,
  // window changes.
  bool watchPointer(bool parked);
  bool watchWindows(bool parked);

  platform::Platform& platform_;
  LocalStore store_;
  LazyServices services_;
  WebHosting web_;
  std::shared_ptr<PetPanel> panel_;
  std::shared_ptr<PetPage> page_;
  std::shared_ptr<Visibility> visibility_;
  std::shared_ptr<SettingsWindow> settings_;
  std::shared_ptr<ChatWindow> chat_;
  std::shared_ptr<PetRoaming> roaming_;
  std::shared_ptr<HostMenus> menus_;
  std::shared_ptr<SelfTest> selfTest_;
  std::shared_ptr<AnyPageMessages> anyPage_;

  std::unique_ptr<platform::Timer> tickTimer_;
  std::unique_ptr<WakeGate> mouseTimer_;
  std::unique_ptr<WakeGate> roamTimer_;
  std::unique_ptr<WakeGate> windowSnapshotTimer_;
  std::unique_ptr<platform::Timer> updateCheckTimer_;

  bool quitting_ = false;
  bool shutDown_ = false;
  std::shared_ptr<platform::WorkItem> quitDeadline_;
};

// The entry point's work before the event loop: creates the delegate, sets it
// on the application and chooses the activation policy. The caller owns the
// delegate for the process's life and then runs the application.
std::shared_ptr<PetDelegate> prepareApplication(platform::Platform& platform, HostServices services);
// What names one running companion: the bundle and its data directory.
std::string instanceKey(const platform::Bundle& bundle, const std::string& dataDirectory);
// Entry point: prepares, hands over to an instance already running (and
// returns 0 at once), else runs the event loop and returns 0 when it ends.
int runApplication(platform::Platform& platform, HostServices services);

}  // namespace vobbin
