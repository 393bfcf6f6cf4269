// The pet host: the one application delegate through which every window,
// web view, page message, timer and service of the companion runs.
//
// The operations are split by concern into files: launch.cpp (launch,
// shutdown, quit), web_hosting.cpp (web views, navigation policy),
// bridge.cpp (origin gate, dispatch, posting, page timers), pet_messages.cpp
// (the pet page's messages), self_test.cpp, presence.cpp (tick, suspension,
// presentation activity) and host_pending.cpp (operations other parts of the
// host fill in: menus, placement, pointer, roaming, settings and chat windows).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/local_store.h"
#include "app/services.h"
#include "common/geometry.h"
#include "common/json.h"
#include "platform/platform.h"
#include "roaming/roam_geometry.h"
#include "roaming/roam_planner.h"

namespace vobbin {

// The hit and visibility footprint of the cat in canvas units.
struct CanvasFootprint {
  double width = 144;
  double top = 0;
  double bottom = 0;
  double offsetX = 0;
};

// Facing-direction evidence of a drag.
struct DragDirectionTracker {
  double accumulated = 0;
  std::optional<std::string> facing;
  void reset() { *this = DragDirectionTracker{}; }
};

enum class PageKind { Pet, Settings, Chat };

class PetDelegate : public platform::ApplicationDelegate, public std::enable_shared_from_this<PetDelegate> {
 public:
  // Constructs the companion-state store; nothing else happens before launch.
  explicit PetDelegate(platform::Platform& platform, HostServices services = HostServices::standard());
  ~PetDelegate() override;
  PetDelegate(const PetDelegate&) = delete;
  PetDelegate& operator=(const PetDelegate&) = delete;

  // Platform callbacks (launch.cpp, host_pending.cpp).
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  bool applicationShouldTerminateAfterLastWindowClosed() override;
  void userContentController(const platform::ScriptMessage& message);
  bool decidePolicy(const platform::NavigationAction& action) const;
  void webViewWebContentProcessDidTerminate(platform::WebView* webView);
  void windowWillClose(platform::Window* window);

  // Menu and notification actions.
  void showHome();
  void checkForUpdatesMenu();
  void toggleRoam();
  void roamNow();
  void openDemo();
  void openChat();
  void showPet();
  void hidePet();
  void showSettings();
  void quietToday();
  void unmute();
  void quit();
  void suspend(const std::string& notificationName);
  void resume(const std::string& notificationName);
  void screensChanged();

  // Host services used across the host.
  void cancelAll();
  void updatePresentationActivity();
  void tick(bool resumed);
  void flushCloudPresence(bool force);
  std::string localDayString() const;
  static std::string suspensionReason(const std::string& notificationName);

  // Web view hosting.
  platform::WebViewConfiguration configuration();
  void load(const std::shared_ptr<platform::WebView>& webView, const std::string& page);
  std::string documentStartScript();

  // The bridge.
  void post(const std::shared_ptr<platform::WebView>& webView, const std::string& channel, const Json& payload);
  void sendPet(const Json& payload);
  void sendSettings(const Json& payload);
  void sendChat(const Json& payload);

  // Self-test.
  void runSelfTestIfRequested();

  // Settings window and update hand-off.
  void showSettingsTab(const std::string& tab);
  void pushHomeChatState();
  void checkForUpdate(bool manual);

  // Chat window.
  void closeChatWindow();
  void syncChatWindow();
  void pushChatState();
  void refreshChatHistory(bool forceRefresh);

  // Pointer, click-through and cursor tracking.
  bool handlePointer(const platform::PointerEvent& event);
  void cancelPointer();
  void updateMousePassthrough(bool refreshViewport);

  // Placement and sizing.
  RoamPetMetrics petMetrics() const;
  void clampPosition();
  void setPaw(Point paw);
  Point pawPoint() const;
  void saveOrigin();
  void resize(std::optional<Point> restoring);
  void updateMenuViewport();

  // Roaming.
  void refreshRoamSurfaces(bool reanchorInvalid);
  void stepRoaming();
  void anchorToBottom();
  std::optional<RoamSurface> snapSurface(Point paw, double maxDistance) const;

  // Lazy services.
  platform::Preferences& preferences();
  bool devModeEnabled();
  ChatService& chatClient();
  AssetService& assetStore();
  std::shared_ptr<platform::URLSchemeHandler> assetSchemeHandler();
  UpdateService& updater();
  RoamPlanner& roamPlanner();

  bool isSelfTestLaunch() const;
  platform::Platform& platform() { return platform_; }

  // ---- State (public so the host's files and the tests read it plainly) ----

  // Windows, views and menu items.
  std::shared_ptr<platform::Window> panel;
  std::shared_ptr<platform::WebView> browser;
  Rect catRect{98, 194, 144, 156};  // the pet web view's cat area (page coordinates)
  std::shared_ptr<platform::Window> settingsWindow;
  std::shared_ptr<platform::WebView> settingsBrowser;
  std::shared_ptr<platform::Window> chatWindow;
  std::shared_ptr<platform::WebView> chatBrowser;
  std::string chatTailSide = "right";
  std::shared_ptr<platform::StatusItem> statusItem;
  std::shared_ptr<platform::MenuItem> roamMenuItem;

  // Page state.
  std::optional<std::string> pendingSettingsTab;
  bool settingsReady = false;
  int64_t homePageGeneration = 0;
  int64_t chatPageGeneration = 0;
  int64_t settingsTestGeneration = 0;
  std::map<std::string, std::shared_ptr<platform::WorkItem>> jobs;
  bool ready = false;
  Json latestStatus = Json::object();
  bool testStarted = false;

  // Visibility, suspension, presence and the update gate.
  bool hidden = false;
  bool suspended = false;
  std::set<std::string> suspensionReasons;
  bool updateRequired = false;
  std::string presenceDay;
  int64_t presenceSecondsToday = 0;
  int64_t lastReportedPresenceSeconds = 0;

  // Timers.
  std::unique_ptr<platform::Timer> tickTimer;
  std::unique_ptr<platform::Timer> mouseTimer;
  std::unique_ptr<platform::Timer> roamTimer;
  std::unique_ptr<platform::Timer> windowSnapshotTimer;
  std::unique_ptr<platform::Timer> updateCheckTimer;

  // Pointer.
  std::optional<Point> pointerStart;
  std::optional<Point> pointerOrigin;
  std::string pointerKind;
  bool pointerDragged = false;
  std::optional<Point> pointerLast;
  int pointerReleaseTicks = 0;
  DragDirectionTracker dragDirection;
  bool rightClickOnPet = false;
  int mouseTickCounter = 0;
  bool cursorTrackActive = false;
  std::optional<Point> lastCursorTrackOffset;

  // Speech bubble, menu wheel and subject.
  bool bubbleVisible = false;
  std::optional<Rect> bubbleRect;
  std::optional<Point> wheelHome;
  std::optional<int64_t> wheelSession;
  std::optional<Rect> wheelExtent;
  std::optional<Rect> wheelSubject;
  std::optional<Rect> liveSubjectRect;
  double liveSubjectScale = 1;
  std::vector<Rect> wheelHitRects;
  bool wheelPositionReady = false;
  std::optional<Rect> lastMenuViewport;

  // Scale and presentation.
  double scale = 1;
  std::unique_ptr<platform::ActivityToken> presentationActivity;
  bool animationActivity = false;
  bool runPresentation = false;
  double presentationWidth = 288;
  double presentationBottom = 0;
  CanvasFootprint presentationFootprint{288, -24, 0, 0};

  // Roaming.
  std::vector<double> testRoamChoices;
  std::vector<RoamSurface> roamSurfaces;
  std::optional<RoamSurface> selectedSurface;
  bool reanchorAfterStop = false;
  std::optional<uint64_t> deferredReanchorSequence;
  bool offEdgeByUser = false;
  bool pendingRoamNow = false;

  // The companion-state store, made with the delegate.
  LocalStore store;

 private:
  // Page messages by sending page (bridge.cpp, pet_messages.cpp).
  void dispatchPageMessage(PageKind page, const std::string& type, const Json& body);
  bool dispatchAnyPageMessage(PageKind page, const std::string& type, const Json& body);
  void handleSchedule(const Json& body);
  void handleCancelTimer(const Json& body);
  void handleRemindersSave(PageKind page, const Json& body);
  bool dispatchPetMessage(const std::string& type, const Json& body);
  void handleReady();
  void handleSave(const Json& body);
  void handleStatus(const Json& body);
  void handleCaptureFrame(const Json& body);
  void nightLockChanged(bool locked);
  bool dispatchSettingsMessage(const std::string& type, const Json& body);
  bool dispatchChatMessage(const std::string& type, const Json& body);
  std::shared_ptr<platform::WebView> browserFor(PageKind page) const;
  std::optional<PageKind> pageOf(const platform::WebView* webView) const;

  std::shared_ptr<platform::Menu> buildStatusMenu();
  std::shared_ptr<platform::Menu> buildMainMenu();
  void makePanel();
  void restorePosition();
  void snapToSurface();
  void startTimers();
  void registerObservers();

  platform::Platform& platform_;
  HostServices services_;
  std::shared_ptr<platform::Preferences> preferences_;
  std::optional<bool> devModeEnabled_;
  std::unique_ptr<ChatService> chatClient_;
  std::shared_ptr<AssetService> assetStore_;
  std::shared_ptr<platform::URLSchemeHandler> assetSchemeHandler_;
  std::unique_ptr<UpdateService> updater_;
  std::unique_ptr<RoamPlanner> roamPlanner_;
};

// The entry point's work before the event loop: creates the delegate, sets it
// on the application and chooses the activation policy. The caller owns the
// delegate for the process's life and then runs the application.
std::shared_ptr<PetDelegate> prepareApplication(platform::Platform& platform,
                                               HostServices services = HostServices::standard());
// Entry point: prepares, runs the event loop, returns 0 when it ends.
int runApplication(platform::Platform& platform);

}  // namespace vobbin
