// The pet panel: the transparent panel that shows the pet page, where it
// stands and how big it is, the pointer on it (press, drag, click), when it
// lets clicks through and the cursor tracking. It owns the panel's pointer,
// bubble, wheel, subject, scale and presentation state, and takes the pet
// page's messages about them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lazy_services.h"
#include "app/page_bridge.h"
#include "common/geometry.h"
#include "platform/platform.h"
#include "roaming/roam_geometry.h"

namespace vobbin {

class ChatWindow;
class PetPage;
class PetRoaming;
class Visibility;

// The hit and visibility footprint of the cat in canvas units.
struct CanvasFootprint {
  double width = 144;
  double top = 0;     // from the canvas top; negative reaches above it
  double bottom = 0;  // below the paw line
  double offsetX = 0;

  // The clickable area, page coordinates.
  Rect hitRect(double panelWidth, double buttonTop, double scale) const;
  // What must stay on screen, panel coordinates with a bottom-left origin.
  Rect visibleRect(double panelWidth, double pawY, double scale) const;
  double topReach(double scale) const;
};

// Facing-direction evidence of a drag.
class DragDirectionTracker {
 public:
  // A horizontal step of the drag; the new facing ("left", "right") when it changed.
  std::optional<std::string> update(double deltaX);
  void reset() { *this = DragDirectionTracker{}; }
  const std::optional<std::string>& direction() const { return direction_; }

 private:
  std::optional<std::string> direction_;
  double evidence_ = 0;
};

// A page rect object ({left, top, width, height}, numbers) as a rectangle:
// none unless all four are finite and the size is positive.
std::optional<Rect> readWheelRect(const Json* value);

class PetPanel : public std::enable_shared_from_this<PetPanel> {
 public:
  struct Neighbours {
    PetPage& page;
    Visibility& visibility;
    PetRoaming& roaming;
    ChatWindow& chat;
  };
  PetPanel(platform::Platform& platform, LazyServices& services);
  void connect(const Neighbours& neighbours);

  // Launch: the borderless, floating, click-through panel...
  void makePanel();
  // ...then the pet page's view as its content, and the pointer hook.
  void setPage(std::shared_ptr<platform::WebView> view);
  // Launch: the saved position, else the bottom right of the main screen.
  void restorePosition();
  platform::Window& panel() const { return *panel_; }
  // The pet web view's cat area (page coordinates).
  Rect catRect() const { return catRect_; }
  // The pet page's messages about the bubble, the subject, animations, the
  // presentation, the size and the wheel.
  void addMessagesTo(MessageTable& table);

  // ---- placement and sizing ----
  RoamPetMetrics petMetrics() const;
  Point pawPoint() const;
  // Moves the panel so the paw is at `paw`, keeping the visible pet on screen.
  void setPaw(Point paw);
  // Keeps the visible pet on screen where it is.
  void clampPosition();
  // Stores the position in the user defaults.
  void saveOrigin();
  // The screen the pet (or `at`) is on; none when there is no screen at all.
  std::optional<platform::Screen> currentScreen(std::optional<Point> at = std::nullopt) const;
  Size panelSize(bool wheel) const;
  // Keeps the open menu wheel on screen.
  void fitWheel();
  double scale() const { return scale_; }
  // The menu wheel is open.
  bool wheelOpen() const { return wheelHome_.has_value(); }
  // The area the open wheel covers (page coordinates), once the page told it.
  const std::optional<Rect>& wheelExtent() const { return wheelExtent_; }
  // Applies the panel size for the scale, presentation and wheel around a fixed paw.
  void resize(std::optional<Point> restoring);
  // Tells the pet page which part of the panel is on screen.
  void updateMenuViewport();

  // ---- pointer ----
  // Every pointer event of the panel, first; true when taken.
  bool handlePointer(const platform::PointerEvent& event);
  // Ends any press.
  void cancelPointer();
  // A press is under way.
  bool pressing() const { return pointerStart_.has_value(); }

  // ---- click-through and cursor tracking ----
  // The 1/60 s pointer timer: counts to 8 and refreshes the menu viewport on every eighth step.
  void mouseTick();
  // A walk moved the panel (`ended`: its last move): the menu viewport keeps
  // the pointer steps' cadence while they sleep.
  void walkMoved(bool ended);
  void updateMousePassthrough(bool refreshViewport);
  // Whether the next pointer step could change anything without the pointer
  // moving (while false the timer sleeps until the pointer moves or a button
  // changes; asked often, so cheap, without effects or display calls): a press or drag under way (a missed release is seen only by
  // polling), the tracking cat, the pointer near it, the open wheel, or a
  // panel that moved or changed size since the last step where the pointer
  // could now reach it or its part on screen changed.
  // With `viewportKeptElsewhere` (a walk refreshes it) the viewport is not asked about.
  bool needsPointerChecks(bool viewportKeptElsewhere = false) const;
  // The cat's clickable rectangle (page coordinates).
  Rect petHitRect() const;
  void sendCursorTrackInactiveIfNeeded();
  int mouseTickCounter() const { return mouseTickCounter_; }

  // ---- presentation ----
  // An animation, the presentation layout or the cursor tracking needs full frame rate.
  bool wantsFullFrameRate() const { return runPresentation_ || animationActivity_ || cursorTrackActive_; }
  // Shutdown: no presentation and no animation any more.
  void endPresentation();

  // ---- what roaming reads ----
  bool hasPanel() const { return panel_ != nullptr; }
  // The subject: the wheel's, else the page's live one, else the cat area.
  Rect subjectRect() const;
  bool liveSubjectReady() const { return liveSubjectRect_.has_value(); }
  const std::vector<Rect>& wheelHitRects() const { return wheelHitRects_; }

  // For tests: what the pet page's animation message and the cursor tracking will set.
  void setActivityForTesting(bool animationActivity, bool cursorTrackActive);
  // For tests: what the scale and the wheel messages will set.
  void setWheelForTesting(double scale, std::optional<Point> wheelHome, std::optional<Rect> wheelExtent) {
    scale_ = scale;
    wheelHome_ = wheelHome;
    wheelExtent_ = wheelExtent;
  }

 private:
  const Neighbours& n() const { return *neighbours_; }
  struct Hit {
    Point pagePoint;
    bool wheelHit = false;
    bool onPet = false;
    bool onBubble = false;
    bool catHit() const { return onPet && !wheelHit; }
    bool interactive() const { return onPet || wheelHit || onBubble; }
  };
  Hit hitTest(Point pagePoint) const;
  // The content of the panel in page coordinates (the web view fills it).
  Rect viewBounds() const;
  CanvasFootprint footprint() const;
  void setOrigin(Point origin);
  // The panel's size for the present state, with the paw at `paw`; the
  // surfaces are refreshed with re-anchoring unless the paw was restored.
  void applySize(Point paw, bool restored);
  // The panel lets clicks through (ignores), and moves without a button reach the page.
  void setClickThrough(bool ignores, bool moves);
  // The cursor tracking's geometry for a page point.
  struct Track {
    double size = 0;  // of the subject, at least the minimum
    double dist = 0;  // from its middle, in sizes
    Point offset;     // from its head
    bool inRange() const;
  };
  Track trackAt(Point pagePoint) const;
  static Point pagePointIn(Point screenPoint, const Rect& frame);
  // A step with the pointer at `pointer` (screen) and the panel at `frame`
  // finds it over a control or the cat, or within the tracking range.
  bool pointerMatters(Point pointer, const Rect& frame) const;
  void cursorTracking(Point pagePoint);
  void contextMenuAction();
  void press(const platform::PointerEvent& event, const Hit& hit);
  bool drag(const platform::PointerEvent& event);
  bool release(const platform::PointerEvent& event, const Hit& hit);
  void sendPet(const Json& message) const;
  double now() const;

  // The pet page's messages.
  void handleBubbleVisibility(const Json& body);
  void handleSubjectBounds(const Json& body);
  void handleAnimationActivity(const Json& body);
  void handleRunPresentation(const Json& body);
  void handleResizePet(const Json& body);
  void handleWheelVisibility(const Json& body);
  void handleWheelGeometry(const Json& body);
  // The page measured its viewport at the panel's present size.
  bool viewportMatches(const Json& body) const;

  platform::Platform& platform_;
  LazyServices& services_;
  std::optional<Neighbours> neighbours_;

  std::shared_ptr<platform::Window> panel_;
  Rect catRect_{98, 194, 144, 156};

  // Pointer.
  std::optional<Point> pointerStart_;
  std::optional<Point> pointerOrigin_;
  std::string pointerKind_;
  bool pointerDragged_ = false;
  std::optional<Point> pointerLast_;
  int pointerReleaseTicks_ = 0;
  DragDirectionTracker dragDirection_;
  bool rightClickOnPet_ = false;
  int mouseTickCounter_ = 0;
  int walkMoves_ = 0;
  bool cursorTrackActive_ = false;
  std::optional<Point> lastCursorTrackOffset_;
  double lastCursorTrackAt_ = 0;  // uptime of that post
  // What the last pointer step saw: the pointer near the cat, and the panel
  // frame it judged against.
  bool pointerNearCat_ = false;
  std::optional<Rect> lastCheckedFrame_;
  std::optional<Point> lastCheckedPointer_;

  // Speech bubble, menu wheel and subject.
  bool bubbleVisible_ = false;
  std::optional<Rect> bubbleRect_;
  std::optional<Point> wheelHome_;
  std::optional<int64_t> wheelSession_;
  std::optional<Rect> wheelExtent_;
  std::optional<Rect> wheelSubject_;
  std::optional<Rect> liveSubjectRect_;
  double liveSubjectScale_ = 1;
  std::vector<Rect> wheelHitRects_;
  bool wheelPositionReady_ = false;
  std::optional<Rect> lastMenuViewport_;
  std::optional<Rect> lastViewportScreen_;  // the visible frame it was cut from
  // The part of `frame` on that visible frame, in page coordinates; none when off it.
  static std::optional<Rect> viewportOf(const Rect& frame, const Rect& visibleFrame);

  // Scale and presentation.
  double scale_ = 1;
  bool animationActivity_ = false;
  bool runPresentation_ = false;
  double presentationWidth_ = 288;
  double presentationBottom_ = 0;
  CanvasFootprint presentationFootprint_{288, -24, 0, 0};
};

}  // namespace vobbin
