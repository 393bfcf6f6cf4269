// The pointer on the pet panel: presses, drags and clicks on the cat, when
// the panel lets clicks through, and the cursor tracking.
#include <charconv>
#include <cmath>

#include "app/pet_page.h"
#include "app/pet_panel.h"
#include "app/pet_roaming.h"
#include "app/visibility.h"

namespace vobbin {

namespace {

constexpr double kDragThreshold = 5;
// Travel before a drag has a facing, and against the facing before it flips.
constexpr double kFirstFacing = 1.5;
constexpr double kFlipFacing = 6;
constexpr double kBubbleMargin = 10;
// Cursor tracking: how far from the body centre (in subject sizes) the cat
// still looks, and how far the pointer must move to be sent again.
constexpr double kTrackRange = 0.96;
constexpr double kTrackStep = 0.5;
// The page shows at most one head frame per frame time (83 ms). A newer
// offset waits, and the pointer step, which runs every 1/60 s while the cat
// tracks, sends the latest one at the sixth step after a post: it reaches the
// page after its frame time is over, so the page shows it at once instead of
// asking the host for a timer first (two more messages for each frame).
constexpr double kTrackInterval = 0.09;
constexpr double kMinSubjectSize = 80;
// The menu viewport is refreshed on every eighth pointer step, or walk move.
constexpr int kViewportRefreshSteps = 8;
constexpr unsigned kLeftButton = 1u << 0;

double length(double x, double y) { return std::hypot(x, y); }

Rect grown(const Rect& r, double by) { return Rect{r.minX() - by, r.minY() - by, r.width() + 2 * by, r.height() + 2 * by}; }

// To `perUnit` parts of a unit, halves away from zero (12.25 at 10 gives 12.3).
double roundTo(double value, double perUnit) { return std::round(value * perUnit) / perUnit; }

std::string decimal(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

// ---- facing ----

std::optional<std::string> DragDirectionTracker::update(double step) {
  if (!std::isfinite(step)) return std::nullopt;
  if (!direction_) {
    evidence_ += step;
    if (std::fabs(evidence_) < kFirstFacing) return std::nullopt;
    direction_ = evidence_ < 0 ? "left" : "right";
    evidence_ = 0;
    return direction_;
  }
  double sign = *direction_ == "left" ? 1 : -1;
  evidence_ = std::max(0.0, evidence_ + step * sign);
  if (evidence_ < kFlipFacing) return std::nullopt;
  direction_ = *direction_ == "left" ? "right" : "left";
  evidence_ = 0;
  return direction_;
}

// ---- hit test ----

Rect PetPanel::subjectRect() const {
  if (wheelSubject_) return *wheelSubject_;
  if (liveSubjectRect_) return *liveSubjectRect_;
  return catRect_;
}

namespace {
bool isProne(const Json& status) { return readString(status, "postureState") == std::optional<std::string>("prone"); }
}  // namespace

Rect PetPanel::petHitRect() const {
  Rect r = subjectRect();
  if (!cursorTrackActive_ || wheelHome_) return r;
  // A cat looking at the pointer is easier to grab.
  double s = scale_;
  if (isProne(n().page.latestStatus())) {
    return Rect{r.minX() - 8 * s, r.minY() - 16 * s, r.width() + 22 * s, r.height() + 18 * s};
  }
  return Rect{r.minX() - 10 * s, r.minY() - 14 * s, r.width() + 28 * s, r.height() + 16 * s};
}

PetPanel::Hit PetPanel::hitTest(Point pagePoint) const {
  Hit hit;
  hit.pagePoint = pagePoint;
  for (const Rect& r : wheelHitRects_) {
    if (r.contains(pagePoint)) {
      hit.wheelHit = true;
      break;
    }
  }
  hit.onPet = petHitRect().contains(pagePoint);
  if (bubbleVisible_) {
    Rect bubble = bubbleRect_.value_or([&] {
      double w = std::max(288 * scale_ - 16, 300.0);
      return Rect{(viewBounds().width() - w) / 2, 55, w, 145};
    }());
    hit.onBubble = grown(bubble, kBubbleMargin).contains(pagePoint);
  }
  return hit;
}

// ---- pointer events ----

bool PetPanel::handlePointer(const platform::PointerEvent& event) {
  if (!panel_ || !n().page.view()) return false;
  using Type = platform::PointerEventType;
  Hit hit = hitTest(event.pagePoint);
  switch (event.type) {
    case Type::LeftDown:
      if (event.control) {
        if (hit.catHit()) {
          rightClickOnPet_ = true;  // the menu opens on release
          return true;
        }
        if (!hit.wheelHit && !hit.onBubble) return false;
      } else if (!hit.onPet && !hit.onBubble && !hit.wheelHit) {
        return false;
      }
      press(event, hit);
      return true;
    case Type::LeftDragged:
      return drag(event);
    case Type::LeftUp:
      return release(event, hit);
    case Type::RightDown:
      rightClickOnPet_ = hit.catHit();
      return rightClickOnPet_;
    case Type::RightUp: {
      bool wasSet = rightClickOnPet_;
      rightClickOnPet_ = false;
      if (hit.catHit() && wasSet) contextMenuAction();
      return wasSet;
    }
    default:
      return false;
  }
}

void PetPanel::press(const platform::PointerEvent& event, const Hit& hit) {
  panel_->makeKeyAndOrderFront();
  pointerStart_ = event.location;
  pointerOrigin_ = panel_->frame().origin;
  pointerLast_ = event.location;
  pointerDragged_ = false;
  dragDirection_.reset();
  pointerKind_ = hit.catHit() && !wheelHome_ ? "cat" : "control";
  n().roaming.pressBegan();
}

bool PetPanel::drag(const platform::PointerEvent& event) {
  if (!pointerStart_ || !pointerOrigin_) return false;
  Point at = event.location;
  Point delta{at.x - pointerStart_->x, at.y - pointerStart_->y};
  bool wasDragged = pointerDragged_;
  bool far = length(delta.x, delta.y) >= kDragThreshold;
  if (far) pointerDragged_ = true;
  if (pointerKind_ == "cat" && (far || wasDragged)) {
    double step = pointerLast_ ? at.x - pointerLast_->x : delta.x;
    if (auto facing = dragDirection_.update(step)) {
      sendPet(Json{{"type", wasDragged ? "dragMove" : "dragStart"}, {"direction", *facing}});
    } else if (!wasDragged) {
      sendPet(Json{{"type", "dragStart"}});
    }
    panel_->setFrameOrigin(Point{pointerOrigin_->x + delta.x, pointerOrigin_->y + delta.y});
    clampPosition();
  }
  pointerLast_ = at;
  return true;
}

bool PetPanel::release(const platform::PointerEvent& event, const Hit& hit) {
  if (rightClickOnPet_ && !pointerStart_) {
    rightClickOnPet_ = false;
    if (hit.catHit()) contextMenuAction();
    return true;
  }
  if (!pointerStart_ || !pointerOrigin_) return false;
  Point at = event.location;
  Point delta{at.x - pointerStart_->x, at.y - pointerStart_->y};
  if (length(delta.x, delta.y) >= kDragThreshold) pointerDragged_ = true;
  bool cat = pointerKind_ == "cat";
  if (cat && pointerDragged_) {
    panel_->setFrameOrigin(Point{pointerOrigin_->x + delta.x, pointerOrigin_->y + delta.y});
    clampPosition();
  }
  pointerStart_.reset();
  pointerOrigin_.reset();
  pointerLast_.reset();
  dragDirection_.reset();
  if (cat && pointerDragged_) {
    n().roaming.snapAfterDrop();
    saveOrigin();
    sendPet(Json{{"type", "dragEnd"}});
  } else if (cat) {
    // A double click's second release sends nothing.
    if (event.clickCount == 1) sendPet(Json{{"type", "petClick"}});
  } else if (!pointerDragged_) {
    // The page never sees the press: its button under the pointer is clicked by script.
    if (const auto& view = n().page.view()) {
      view->evaluateJavaScript("document.elementFromPoint(" + decimal(hit.pagePoint.x) + "," +
                               decimal(hit.pagePoint.y) + ")?.closest('button:not(#pet-touch)')?.click()");
    }
    n().roaming.resumeWalks();
  }
  pointerKind_.clear();
  pointerDragged_ = false;
  updateMousePassthrough(false);
  return true;
}

void PetPanel::contextMenuAction() {
  panel_->makeKeyAndOrderFront();
  n().roaming.interruptWalk();
  sendCursorTrackInactiveIfNeeded();
  sendPet(Json{{"type", "petContextMenu"}});
}

void PetPanel::cancelPointer() {
  bool wasCatDrag = pointerKind_ == "cat" && pointerDragged_;
  rightClickOnPet_ = false;
  pointerStart_.reset();
  pointerOrigin_.reset();
  pointerLast_.reset();
  pointerKind_.clear();
  pointerDragged_ = false;
  pointerReleaseTicks_ = 0;
  dragDirection_.reset();
  if (wasCatDrag) sendPet(Json{{"type", "dragEnd"}});
}

// ---- click-through and cursor tracking ----

void PetPanel::mouseTick() {
  mouseTickCounter_ = (mouseTickCounter_ + 1) % kViewportRefreshSteps;
  updateMousePassthrough(mouseTickCounter_ == 0);
}

void PetPanel::walkMoved(bool ended) {
  walkMoves_ = (walkMoves_ + 1) % kViewportRefreshSteps;
  if (walkMoves_ == 0 || ended) updateMenuViewport();
}

Point PetPanel::pagePointIn(Point screenPoint, const Rect& frame) {
  return Point{screenPoint.x - frame.minX(), frame.maxY() - screenPoint.y};
}

void PetPanel::setClickThrough(bool ignores, bool moves) {
  // Each is written only when it changes: the step runs 60 times a second.
  if (panel_->ignoresMouseEvents() != ignores) panel_->setIgnoresMouseEvents(ignores);
  if (panel_->acceptsMouseMovedEvents() != moves) panel_->setAcceptsMouseMovedEvents(moves);
}

bool PetPanel::needsPointerChecks(bool viewportKeptElsewhere) const {
  if (!panel_) return false;
  if (pointerStart_ || rightClickOnPet_ || cursorTrackActive_ || pointerNearCat_ || wheelHome_) return true;
  const Rect frame = panel_->frame();
  if (lastCheckedFrame_ == frame) return false;
  // A walk moves the panel 60 times a second. A step judges it again only
  // where that could change what the last one decided: the pointer it saw
  // could now be over or near the cat, or the part of the panel on screen
  // (the menu viewport) is no longer the one last sent.
  if (!lastCheckedPointer_ || !lastViewportScreen_ || !lastMenuViewport_) return true;
  return pointerMatters(*lastCheckedPointer_, frame) ||
         (!viewportKeptElsewhere && viewportOf(frame, *lastViewportScreen_) != *lastMenuViewport_);
}

void PetPanel::updateMousePassthrough(bool refreshViewport) {
  if (!panel_) {
    sendCursorTrackInactiveIfNeeded();
    return;
  }
  lastCheckedFrame_ = panel_->frame();
  Visibility& visibility = n().visibility;
  if (visibility.hidden() || visibility.suspended()) {
    setClickThrough(true, false);
    pointerNearCat_ = false;
    sendCursorTrackInactiveIfNeeded();
    return;
  }
  if (refreshViewport || wheelHome_) updateMenuViewport();
  platform::PointerState pointer = platform_.pointer().stepState();
  lastCheckedPointer_ = pointer.location;
  if (!pointerStart_) {
    pointerReleaseTicks_ = 0;
  } else if (pointer.buttons & kLeftButton) {
    pointerReleaseTicks_ = 0;
    // Moves with the button held reach the pointer handler either way.
    setClickThrough(false, panel_->acceptsMouseMovedEvents());
    if (pointerDragged_) sendCursorTrackInactiveIfNeeded();
    return;
  } else if (++pointerReleaseTicks_ >= 2) {
    // The release went to another window (the panel was click-through, or
    // the desktop took the pointer): the press ends here.
    cancelPointer();
  }
  Rect frame = panel_->frame();
  Point pagePoint = pagePointIn(pointer.location, frame);
  Hit hit = hitTest(pagePoint);
  bool interactive = hit.interactive();
  // Moves reach the page only for the hover of its own buttons and bubble:
  // over the cat alone the host owns every press, and each move handed to the
  // engine costs it a hit test. Once on a control they flow until the pointer
  // leaves the live area, so the page sees the hover end where it ends.
  bool moves = hit.wheelHit || hit.onBubble || (interactive && panel_->acceptsMouseMovedEvents());
  setClickThrough(!interactive, moves);
  pointerNearCat_ = interactive;
  if (services_.isSelfTestLaunch() || !n().page.isReady()) return;
  if (wheelHome_ || hit.wheelHit || hit.onBubble) {
    sendCursorTrackInactiveIfNeeded();
    return;
  }
  cursorTracking(pagePoint);
}

bool PetPanel::Track::inRange() const { return dist <= kTrackRange; }

PetPanel::Track PetPanel::trackAt(Point pagePoint) const {
  Rect r = subjectRect();
  bool prone = isProne(n().page.latestStatus());
  Track t;
  t.size = std::max({kMinSubjectSize, r.width(), r.height()});
  double kx = prone ? 0.56 : 0.55, ky = prone ? 0.54 : 0.5;
  double hx = prone ? 0.7 : 0.64, hy = prone ? 0.34 : 0.27;
  t.dist = length(pagePoint.x - (r.minX() + kx * r.width()), pagePoint.y - (r.minY() + ky * r.height())) / t.size;
  t.offset = Point{pagePoint.x - (r.minX() + hx * r.width()), pagePoint.y - (r.minY() + hy * r.height())};
  return t;
}

bool PetPanel::pointerMatters(Point pointer, const Rect& frame) const {
  Point pagePoint = pagePointIn(pointer, frame);
  return hitTest(pagePoint).interactive() || trackAt(pagePoint).inRange();
}

void PetPanel::cursorTracking(Point pagePoint) {
  const Track track = trackAt(pagePoint);
  const Point& offset = track.offset;
  if (!track.inRange()) {
    sendCursorTrackInactiveIfNeeded();
    return;
  }
  pointerNearCat_ = true;
  if (!cursorTrackActive_) {
    cursorTrackActive_ = true;
    n().visibility.updatePresentationActivity();
  } else if (lastCursorTrackOffset_ &&
             (length(offset.x - lastCursorTrackOffset_->x, offset.y - lastCursorTrackOffset_->y) < kTrackStep ||
              now() - lastCursorTrackAt_ < kTrackInterval)) {
    return;
  }
  lastCursorTrackOffset_ = offset;
  lastCursorTrackAt_ = now();
  sendPet(Json{{"type", "cursorTrack"},
               {"active", true},
               {"dx", roundTo(offset.x, 10)},
               {"dy", roundTo(offset.y, 10)},
               {"dist", roundTo(track.dist, 1000)},
               {"headDist", roundTo(length(offset.x, offset.y) / track.size, 1000)}});
}

void PetPanel::sendCursorTrackInactiveIfNeeded() {
  if (!cursorTrackActive_) return;
  cursorTrackActive_ = false;
  lastCursorTrackOffset_.reset();
  n().visibility.updatePresentationActivity();
  sendPet(Json{{"type", "cursorTrack"}, {"active", false}});
}

}  // namespace vobbin
