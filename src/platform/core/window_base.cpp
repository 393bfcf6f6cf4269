/*
 * Keeps window state here and pushes changes to the toolkit through the apply hooks. Frame changes
 * arrive from the host through setFrame or from the desktop through desktopChangedFrame, and both
 * carry the children along by their stored offsets. Showing and hiding also run down the child
 * tree, with a flag marking windows hidden only because of their parent. Raw button and motion
 * reports are turned into pointer events for a single handler.
 */
#include "platform/core/window_base.h"

#include <algorithm>
#include <cmath>

namespace vobbin::platform {

namespace {

bool near(double a, double b) { return std::fabs(a - b) < 1.0; }

PointerEventType pressType(unsigned button) {
  if (button == 1) return PointerEventType::LeftDown;
  return button == 3 ? PointerEventType::RightDown : PointerEventType::Other;
}

PointerEventType releaseType(unsigned button) {
  if (button == 1) return PointerEventType::LeftUp;
  return button == 3 ? PointerEventType::RightUp : PointerEventType::Other;
}

}  // namespace

// frame_ reads options_, not the moved-from parameter, so options_ must stay declared before
// frame_.
WindowBase::WindowBase(WindowOptions options) : options_(std::move(options)), frame_(options_.contentRect) {}

WindowBase::~WindowBase() {
  for (auto& child : children_) {
    // Children are shared and may outlive this window, so their raw back pointer is cleared first.
    child->parent_ = nullptr;
    child->applyParent(nullptr);
  }
  children_.clear();
}

void WindowBase::setTitle(const std::string& title) {
  options_.title = title;
  applyTitle();
}

void WindowBase::setFrameOrigin(Point origin) {
  Rect next = frame_;
  next.origin = origin;
  setFrame(next);
}

void WindowBase::setFrame(Rect frame) {
  Rect previous = frame_;
  // Updated before the hook, which is given the old frame and reads the new one from frame().
  frame_ = frame;
  applyFrame(previous);
  noteOffsetInParent();
  moveChildren();
}

void WindowBase::desktopChangedFrame(const Rect& actual) {
  // The desktop already placed the window, so applyFrame is not called. Origin differences under 1
  // are stored but do not move the children.
  bool moved = !near(actual.origin.x, frame_.origin.x) || !near(actual.origin.y, frame_.origin.y);
  frame_ = actual;
  noteOffsetInParent();
  if (moved) moveChildren();
}

void WindowBase::noteOffsetInParent() {
  if (parent_) offsetInParent_ = {frame_.origin.x - parent_->frame_.origin.x, frame_.origin.y - parent_->frame_.origin.y};
}

void WindowBase::moveChildren() {
  for (auto& child : children_) {
    Rect f = child->frame_;
    // A child noted at (130, 80) under a parent at (100, 100) has offset (30, -20); with the
    // parent at (200, 150) it goes to (230, 130). Its setFrame then moves its own children.
    f.origin = {frame_.origin.x + child->offsetInParent_.x, frame_.origin.y + child->offsetInParent_.y};
    child->setFrame(f);
  }
}

void WindowBase::show(ShowKind kind) {
  hiddenWithParent_ = false;
  applyShow(kind);
  for (auto& child : children_) {
    if (child->hiddenWithParent_) child->show(ShowKind::WithParent);
  }
}

void WindowBase::orderOut() {
  for (auto& child : children_) {
    // A child that is already hidden is not flagged, so showing the parent later does not bring it
    // up.
    if (child->isShown()) {
      child->orderOut();
      // Must follow the child's orderOut, which clears this flag.
      child->hiddenWithParent_ = true;
    }
  }
  hiddenWithParent_ = false;
  applyHide();
}

void WindowBase::setIgnoresMouseEvents(bool ignores) {
  if (ignores == ignoresMouse_) return;
  ignoresMouse_ = ignores;
  applyIgnoresMouse();
}

void WindowBase::setAcceptsMouseMovedEvents(bool accepts) {
  if (accepts == acceptsMouseMoved_) return;
  acceptsMouseMoved_ = accepts;
  applyAcceptsMouseMoved();
}

void WindowBase::addChildWindow(std::shared_ptr<Window> child) {
  auto base = std::dynamic_pointer_cast<WindowBase>(child);
  if (!base || base.get() == this || base->parent_ == this) return;
  // A window has one parent at most. The local pointer keeps the child alive while the old parent
  // lets go of it.
  if (base->parent_) base->parent_->removeChildWindow(*base);
  base->parent_ = this;
  base->noteOffsetInParent();
  base->applyParent(this);
  children_.push_back(std::move(base));
}

void WindowBase::removeChildWindow(Window& child) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == &child; });
  if (it == children_.end()) return;
  // Holds the child past the erase, which may drop the last other reference.
  auto base = *it;
  children_.erase(it);
  base->parent_ = nullptr;
  base->hiddenWithParent_ = false;
  base->applyParent(nullptr);
}

bool WindowBase::closeByUser() {
  if (options_.style != WindowStyle::Titled || !options_.closable || !isShown()) return false;
  // Runs while the window is still shown; the copy lets the handler replace itself.
  if (auto handler = willClose_) handler();
  orderOut();
  return true;
}

bool WindowBase::callPointerHandler(const PointerEvent& event) const {
  // Callers check that a handler is set, since calling an empty std::function throws.
  auto handler = pointerHandler_;  // the handler may replace itself
  return handler(event);
}

bool WindowBase::deliverPress(const RawButtonEvent& press) {
  if (!pointerHandler_) return false;
  DoubleClickSettings settings = doubleClickSettings();
  bool repeat = clickCount_ > 0 && press.button == lastPressButton_ &&
                static_cast<uint32_t>(press.timeMs - lastPressTime_) <= settings.timeMs &&
                std::fabs(press.location.x - lastPressPoint_.x) <= settings.distance &&
                std::fabs(press.location.y - lastPressPoint_.y) <= settings.distance;
  clickCount_ = repeat ? clickCount_ + 1 : 1;
  lastPressTime_ = press.timeMs;
  lastPressButton_ = press.button;
  lastPressPoint_ = press.location;
  PointerEvent event{pressType(press.button), press.location, press.pagePoint.value_or(pagePointOf(press.location)),
                     clickCount_, press.control, press.timeMs};
  pressConsumed_ = callPointerHandler(event);
  return pressConsumed_;
}

bool WindowBase::deliverRelease(const RawButtonEvent& release) {
  if (!pointerHandler_) return false;
  // A release carries the count of its press, so a double click ends with 2; a button other than
  // the last one pressed reports 1.
  int count = release.button == lastPressButton_ ? clickCount_ : 1;
  return callPointerHandler(PointerEvent{releaseType(release.button), release.location,
                                         release.pagePoint.value_or(pagePointOf(release.location)), count,
                                         release.control, release.timeMs});
}

bool WindowBase::deliverMotion(Point location, bool leftButtonHeld, bool control, std::optional<Point> pagePoint,
                               uint32_t timeMs) {
  if (!pointerHandler_) return false;
  // Drags reach the handler whatever acceptsMouseMoved_ says. Motion always carries click count 0.
  PointerEventType type = PointerEventType::LeftDragged;
  if (!leftButtonHeld) {
    // A window that does not accept mouse-moved events does not see them:
    // the move is taken here and reaches neither the handler nor the page.
    if (!acceptsMouseMoved_) return true;
    type = PointerEventType::Moved;
  }
  return callPointerHandler(PointerEvent{type, location, pagePoint.value_or(pagePointOf(location)), 0, control, timeMs});
}

Point WindowBase::pagePointOf(Point location) const {
  // Screen y grows upwards and page y downwards, so y is measured from the top edge: with minX 100
  // and maxY 500, (130, 480) becomes (30, 20).
  return Point{location.x - frame_.minX(), frame_.maxY() - location.y};
}

}  // namespace vobbin::platform
