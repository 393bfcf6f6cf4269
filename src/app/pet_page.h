// The pet page: its web view in the pet panel with the view's bridge, the
// page's messages (boot, saving, status, the page timers, self-test
// captures) and what the page has reported (ready, its last status).
#pragma once

#include <memory>
#include <string>

#include "app/lazy_services.h"
#include "app/local_store.h"
#include "app/page_bridge.h"
#include "app/page_timers.h"
#include "app/web_hosting.h"

namespace vobbin {

class AnyPageMessages;
class ChatWindow;
class PetPanel;
class PetRoaming;
class SelfTest;
class SettingsWindow;
class Visibility;

class PetPage : public std::enable_shared_from_this<PetPage> {
 public:
  struct Neighbours {
    LocalStore& store;
    PetPanel& panel;
    Visibility& visibility;
    PetRoaming& roaming;
    SettingsWindow& settings;
    ChatWindow& chat;
    SelfTest& selfTest;
    AnyPageMessages& anyPage;
  };
  PetPage(platform::Platform& platform, LazyServices& services, WebHosting& web);
  void connect(const Neighbours& neighbours);

  // Launch: the pet web view (transparent) with its bridge; loaded by `load`.
  std::shared_ptr<platform::WebView> makeView();
  void load();
  // The page's bridge; none before the page was made.
  const std::shared_ptr<PageBridge>& bridge() const { return bridge_; }
  const std::shared_ptr<platform::WebView>& view() const;
  // Sends one message to the pet page.
  void sendPet(const Json& payload);

  // The page has reported ready (never reset).
  bool isReady() const { return ready_; }
  // The page's last status object, whole.
  const Json& latestStatus() const { return latestStatus_; }
  void cancelTimers() { timers_->cancelAll(); }
  size_t pendingTimers() const { return timers_->pending(); }

 private:
  Neighbours& n() { return *neighbours_; }
  // The pet page's messages by type (the messages of any page included).
  MessageTable messages();
  void handleReady(const Json& body);
  void handleSchedule(const Json& body);
  void handleCancelTimer(const Json& body);
  void handleAcceptedStore(const Json& body);
  void handleSave(const Json& body);
  void handleStatus(const Json& body);
  void handleSettingsResult(const Json& body);
  void handleCaptureFrame(const Json& body);
  void handleOpenChat(const Json& body);
  void nightLockChanged(bool locked);
  // Signed out, at the end of the night lock: the gateway answers what was left overnight.
  void flushOvernight();

  platform::Platform& platform_;
  LazyServices& services_;
  WebHosting& web_;
  std::optional<Neighbours> neighbours_;
  std::shared_ptr<PageBridge> bridge_;
  std::shared_ptr<PageTimers> timers_;
  bool ready_ = false;
  Json latestStatus_ = Json::object();
  bool flushRunning_ = false;
  bool flushAgain_ = false;
};

}  // namespace vobbin
