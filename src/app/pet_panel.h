// The pet panel: the transparent panel that shows the pet page, where it
// stands and how big it is, the pointer on it (press, drag, click), when it
// lets clicks through and the cursor tracking. It owns the panel's pointer,
// bubble, wheel, subject, scale and presentation state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lazy_services.h"
#include "common/geometry.h"
#include "platform/platform.h"
#include "roaming/roam_geometry.h"

namespace vobbin {

// The hit and visibility footprint of the cat in canvas units.
struct CanvasFootprint {
  double width = 144;
  double top = 0;
  double bottom = 0;
  double offsetX = 0;
};

// Facing-direction evidence of a drag.
class DragDirectionTracker {
 public:
  // A horizontal step of the drag; the new facing ("left", "right") when it changed.
  std::optional<std::string> update(double deltaX);
  void reset() { *this = DragDirectionTracker{}; }

 private:
  double accumulated_ = 0;
  std::optional<std::string> facing_;
};

class PetPanel : public std::enable_shared_from_this<PetPanel> {
 public:
  PetPanel(platform::Platform& platform, LazyServices& services);

  // Launch: the borderless, floating, click-through panel...
  void makePanel();
  // ...then the pet page's view as its content, and the pointer hook.
  void setPage(std::shared_ptr<platform::WebView> view);
  // Launch: the saved origin and paw, else the bottom right of the main screen.
  void restorePosition();
  platform::Window& panel() const { return *panel_; }
  // The pet web view's cat area (page coordinates).
  Rect catRect() const { return catRect_; }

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
  // Applies the panel size for the scale, presentation and wheel around a fixed paw.
  void resize(std::optional<Point> restoring);
  // Tells the pet page which part of the panel is on screen.
  void updateMenuViewport();

  // ---- pointer ----
  // Every pointer event of the panel, first; true when taken.
  bool handlePointer(const platform::PointerEvent& event);
  // Ends any press.
  void cancelPointer();

  // ---- click-through and cursor tracking ----
  // The 1/60 s pointer timer: counts to 8 and refreshes the menu viewport on every eighth step.
  void mouseTick();
  void updateMousePassthrough(bool refreshViewport);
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
  bool wheelOpen() const { return wheelHome_.has_value(); }
  bool pressing() const { return pointerStart_.has_value(); }
  // The wheel's subject, else the live subject, else the cat area (page coordinates).
  Rect subjectRect() const { return wheelSubject_ ? *wheelSubject_ : liveSubjectRect_.value_or(catRect_); }
  bool liveSubjectReady() const { return liveSubjectRect_.has_value(); }
  const std::vector<Rect>& wheelHitRects() const { return wheelHitRects_; }

  // For tests: what the pet page's animation message and the cursor tracking will set.
  void setActivityForTesting(bool animationActivity, bool cursorTrackActive);

 private:
  platform::Platform& platform_;
  LazyServices& services_;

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
  bool cursorTrackActive_ = false;
  std::optional<Point> lastCursorTrackOffset_;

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

  // Scale and presentation.
  double scale_ = 1;
  bool animationActivity_ = false;
  bool runPresentation_ = false;
  double presentationWidth_ = 288;
  double presentationBottom_ = 0;
  CanvasFootprint presentationFootprint_{288, -24, 0, 0};
};

}  // namespace vobbin
