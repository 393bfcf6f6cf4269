// The rules every backend's windows keep, above the toolkit: child windows
// follow their parent (move, hide, show again), the defaults of a new
// window, click counting, the user's close. A backend derives from
// WindowBase and supplies only the toolkit calls (the protected primitives).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/windows.h"

namespace vobbin::platform {

// How far apart two presses may be to count as one multi-click.
struct DoubleClickSettings {
  uint32_t timeMs = 400;
  double distance = 5;  // points, in each direction
};

// One button press or release as the toolkit reports it. Buttons are numbered
// as X11 does: 1 left, 2 middle, 3 right.
struct RawButtonEvent {
  unsigned button = 1;
  uint32_t timeMs = 0;  // the toolkit's event time (it may wrap)
  Point location;       // screen point
  bool control = false;
  // In the window's content (top-left origin); from the frame when not given.
  std::optional<Point> pagePoint;
};

class WindowBase : public Window {
 public:
  ~WindowBase() override;
  WindowBase(const WindowBase&) = delete;
  WindowBase& operator=(const WindowBase&) = delete;

  void setTitle(const std::string& title) final;
  Rect frame() const final { return frame_; }
  void setFrameOrigin(Point origin) final;
  void setFrame(Rect frame) final;
  void orderFront() final { show(ShowKind::Front); }
  void orderFrontRegardless() final { show(ShowKind::Front); }
  void makeKeyAndOrderFront() final { show(ShowKind::Key); }
  void orderOut() final;
  void setIgnoresMouseEvents(bool ignores) final;
  bool ignoresMouseEvents() const final { return ignoresMouse_; }
  void setAcceptsMouseMovedEvents(bool accepts) final;
  bool acceptsMouseMovedEvents() const final { return acceptsMouseMoved_; }
  void addChildWindow(std::shared_ptr<Window> child) final;
  void removeChildWindow(Window& child) final;
  Window* parentWindow() const final { return parent_; }
  void setWillCloseHandler(std::function<void()> handler) final { willClose_ = std::move(handler); }
  void setPointerHandler(std::function<bool(const PointerEvent&)> handler) final {
    pointerHandler_ = std::move(handler);
  }

  const WindowOptions& options() const { return options_; }

 protected:
  explicit WindowBase(WindowOptions options);

  enum class ShowKind {
    Front,       // shown and raised, the application left as it is
    Key,         // shown, raised and given the keyboard focus
    WithParent,  // shown again because its parent was
  };

  // ---- toolkit primitives ----
  virtual void applyTitle() = 0;
  // The frame changed from `previous` to frame(); the window follows.
  virtual void applyFrame(const Rect& previous) = 0;
  virtual void applyShow(ShowKind kind) = 0;
  virtual void applyHide() = 0;
  // Mapped on the desktop (a minimised window counts as shown).
  virtual bool isShown() const = 0;
  virtual void applyIgnoresMouse() = 0;
  // Whether button-less moves are wanted changed (a backend may stop the
  // desktop from sending them; the rule below drops them either way).
  virtual void applyAcceptsMouseMoved() {}
  // The window is now the child of `parent` (or of nobody).
  virtual void applyParent(WindowBase* parent) = 0;
  virtual DoubleClickSettings doubleClickSettings() const = 0;

  // ---- what the toolkit reports ----
  // The desktop moved or resized the window (the user, the window manager).
  void desktopChangedFrame(const Rect& actual);
  // The user closes a closable titled window: will-close, then hidden for
  // reuse. False when the window cannot be closed or is not shown.
  bool closeByUser();
  // Pointer events seen before the toolkit; true when the handler took them.
  bool deliverPress(const RawButtonEvent& press);
  // The toolkit's own double- and triple-click events follow a press already counted.
  bool deliverRepeatedPress() const { return pointerHandler_ && pressConsumed_; }
  bool deliverRelease(const RawButtonEvent& release);
  bool deliverMotion(Point location, bool leftButtonHeld, bool control, std::optional<Point> pagePoint = std::nullopt,
                     uint32_t timeMs = 0);
  bool hasPointerHandler() const { return static_cast<bool>(pointerHandler_); }

 private:
  void show(ShowKind kind);
  void moveChildren();
  // Remembers where the window sits relative to its parent, for the parent's moves.
  void noteOffsetInParent();
  bool callPointerHandler(const PointerEvent& event) const;
  // A screen point in the content's top-left coordinates, from the frame.
  Point pagePointOf(Point location) const;

  WindowOptions options_;
  Rect frame_;
  bool ignoresMouse_ = false;
  bool acceptsMouseMoved_ = false;
  std::function<void()> willClose_;
  std::function<bool(const PointerEvent&)> pointerHandler_;

  WindowBase* parent_ = nullptr;
  Point offsetInParent_;
  bool hiddenWithParent_ = false;
  std::vector<std::shared_ptr<WindowBase>> children_;

  // Click counting and whether the handler took the last press.
  uint32_t lastPressTime_ = 0;
  Point lastPressPoint_;
  unsigned lastPressButton_ = 0;
  int clickCount_ = 0;
  bool pressConsumed_ = false;
};

}  // namespace vobbin::platform
