// Host operations whose full behaviour belongs to the menus, placement,
// pointer, roaming, settings-window and chat-window code. Until that code is
// in, each does the least that keeps the launch and the bridge working.
#include "app/pet_delegate.h"

namespace vobbin {

namespace {
// The cat's canvas (144 x 156) sits 194 below the panel's top; its paw is at
// the canvas's bottom centre.
constexpr double kCanvasTop = 194;
// Height at scale 1; petMetrics multiplies it by the current scale, while the top offset stays
// fixed.
constexpr double kCanvasHeight = 156;
}  // namespace

// The argument is ignored: each reopen asks for the home tab.
bool PetDelegate::applicationShouldHandleReopen(bool) {
  showSettingsTab("home");
  return true;
}

// Returning false keeps the app running when its last window closes.
bool PetDelegate::applicationShouldTerminateAfterLastWindowClosed() { return false; }

std::shared_ptr<platform::Menu> PetDelegate::buildStatusMenu() { return platform_.makeMenu(""); }
std::shared_ptr<platform::Menu> PetDelegate::buildMainMenu() { return platform_.makeMenu(""); }

void PetDelegate::showHome() { showSettingsTab("home"); }
// While an update is required the home tab is chosen over the routine tab, except in developer
// mode.
void PetDelegate::showSettings() { showSettingsTab(updateRequired && !devModeEnabled() ? "home" : "routine"); }
// The session token is read anew for each check, so a sign-in or sign-out since the last one is
// taken into account.
void PetDelegate::checkForUpdate(bool manual) { updater().check(chatClient().cloudSessionToken(), manual); }
void PetDelegate::checkForUpdatesMenu() {
  showSettingsTab("home");
  checkForUpdate(true);
}

void PetDelegate::showSettingsTab(const std::string&) {}
void PetDelegate::pushHomeChatState() {}
void PetDelegate::windowWillClose(platform::Window*) {}
void PetDelegate::openChat() {}
void PetDelegate::closeChatWindow() {}
void PetDelegate::syncChatWindow() {}
void PetDelegate::pushChatState() {}
void PetDelegate::refreshChatHistory(bool) {}
void PetDelegate::nightLockChanged(bool) {}

void PetDelegate::toggleRoam() {}
void PetDelegate::roamNow() {}
void PetDelegate::openDemo() {}
void PetDelegate::showPet() {}
void PetDelegate::hidePet() {}
void PetDelegate::suspend(const std::string&) {}
void PetDelegate::resume(const std::string&) {}
void PetDelegate::screensChanged() {}

bool PetDelegate::handlePointer(const platform::PointerEvent&) { return false; }
void PetDelegate::cancelPointer() {}
void PetDelegate::updateMousePassthrough(bool) {}

// Places the paw within the panel, with y counted up from the bottom edge. For a 340 x 365 panel
// at scale 1 it is at x 170 and y 365 - 194 - 156 = 15; at scale 0.5 the canvas is 78 high and y
// becomes 93. The visible area is the whole panel.
RoamPetMetrics PetDelegate::petMetrics() const {
  RoamPetMetrics metrics;
  // Without a panel these default sizes stand in, so the metrics can be asked for before it is
  // made.
  Rect frame = panel ? panel->frame() : Rect{0, 0, 340, 365};
  metrics.pawInPanel = Point{frame.width() / 2, frame.height() - kCanvasTop - kCanvasHeight * scale};
  metrics.visibleInPanel = Rect{0, 0, frame.width(), frame.height()};
  return metrics;
}

// Adds the panel's origin to the paw's offset within it. With no panel the origin counts as 0, 0
// and the result is the bare offset.
Point PetDelegate::pawPoint() const {
  Point origin = panel ? panel->frame().origin : Point{};
  Point paw = petMetrics().pawInPanel;
  return Point{origin.x + paw.x, origin.y + paw.y};
}

// The inverse of pawPoint: it moves the panel so that the paw lands on the given point. With the
// offset 170, 15, a paw at 500, 100 puts the panel's origin at 330, 85. A change to the offset in
// petMetrics reaches both methods, which keeps them matched.
void PetDelegate::setPaw(Point paw) {
  if (!panel) return;
  Point inPanel = petMetrics().pawInPanel;
  panel->setFrameOrigin(Point{paw.x - inPanel.x, paw.y - inPanel.y});
}

void PetDelegate::clampPosition() {}
void PetDelegate::saveOrigin() {}
void PetDelegate::resize(std::optional<Point>) {}
void PetDelegate::updateMenuViewport() {}

void PetDelegate::refreshRoamSurfaces(bool) {}
void PetDelegate::stepRoaming() {}
void PetDelegate::anchorToBottom() {}
std::optional<RoamSurface> PetDelegate::snapSurface(Point, double) const { return std::nullopt; }

bool PetDelegate::dispatchSettingsMessage(const std::string&, const Json&) { return false; }
bool PetDelegate::dispatchChatMessage(const std::string&, const Json&) { return false; }

}  // namespace vobbin
