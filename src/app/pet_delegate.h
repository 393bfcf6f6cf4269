// The pet host: the one application delegate. It launches, shuts down and
// quits (with the host's five timers and its notification observers), keeps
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
  void applicationWillTerminate() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  bool applicationShouldTerminateAfterLastWindowClosed() override;
  // Reports the day's visible time, then terminates.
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
  void registerObservers();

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
  std::unique_ptr<platform::Timer> mouseTimer_;
  std::unique_ptr<platform::Timer> roamTimer_;
  std::unique_ptr<platform::Timer> windowSnapshotTimer_;
  std::unique_ptr<platform::Timer> updateCheckTimer_;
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
