// Windows, panels, screens, the window list, the pointer, menus and the status item.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"

namespace vobbin::platform {

class WebView;

enum class PointerEventType { LeftDown, LeftUp, LeftDragged, RightDown, RightUp, Moved, Other };

struct PointerEvent {
  PointerEventType type = PointerEventType::Other;
  Point location;   // screen point
  Point pagePoint;  // in the window's content, top-left origin, y down
  int clickCount = 0;
  bool control = false;
  uint32_t timeMs = 0;  // the toolkit's event time (0 when unknown)
};

enum class WindowStyle {
  Panel,      // borderless, transparent, non-activating floating panel
  Titled,     // an ordinary decorated, resizable window
  Borderless  // borderless, transparent window (the chat bubble)
};

struct WindowOptions {
  WindowStyle style = WindowStyle::Titled;
  Rect contentRect;
  std::string title;
  bool floating = false;        // kept above ordinary windows
  bool allWorkspaces = false;   // shown on every workspace
  bool skipTaskbar = false;     // out of the taskbar and pager
  bool closable = true;
  bool miniaturizable = true;
  bool resizable = true;
  std::optional<Size> minSize;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void setTitle(const std::string& title) = 0;
  // Frame in screen points (bottom-left origin).
  virtual Rect frame() const = 0;
  virtual void setFrameOrigin(Point origin) = 0;
  virtual void setFrame(Rect frame) = 0;
  virtual void setContentView(std::shared_ptr<WebView> view) = 0;
  virtual void orderFront() = 0;
  // Brings the window up without activating the application.
  virtual void orderFrontRegardless() = 0;
  virtual void makeKeyAndOrderFront() = 0;
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isMiniaturized() const = 0;
  virtual void deminiaturize() = 0;
  virtual void center() = 0;
  // Click-through: the window lets every pointer event pass to what lies below.
  virtual void setIgnoresMouseEvents(bool ignores) = 0;
  virtual bool ignoresMouseEvents() const = 0;
  // Off for a new window: pointer moves without a pressed button reach
  // neither the pointer handler nor the content.
  virtual void setAcceptsMouseMovedEvents(bool accepts) = 0;
  virtual bool acceptsMouseMovedEvents() const = 0;
  virtual void addChildWindow(std::shared_ptr<Window> child) = 0;
  virtual void removeChildWindow(Window& child) = 0;
  virtual Window* parentWindow() const = 0;
  // Called before the window closes (the user closed it).
  virtual void setWillCloseHandler(std::function<void()> handler) = 0;
  // Sees every pointer event of the window first; returns true when it took it.
  virtual void setPointerHandler(std::function<bool(const PointerEvent&)> handler) = 0;
};

struct Screen {
  Rect frame;
  Rect visibleFrame;  // without panels and docks
  bool operator==(const Screen&) const = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Every screen, the primary one first.
  virtual std::vector<Screen> all() const = 0;
  // The screen with the keyboard focus (the primary screen here).
  virtual std::optional<Screen> main() const = 0;
};

// One entry of the window list, loosely typed as a desktop reports it: every
// member may be missing or of another type, so readers check each one.
//   "windowNumber"  the window's number
//   "ownerPid"      the owning process, when known
//   "ownerName"     the owning program's name, when known
//   "layer"         0 for ordinary windows, above it for docks, menus, panels
//                   and windows kept above
//   "bounds"        {"X", "Y", "Width", "Height"}: the visible frame in screen
//                   points, from the top left of the primary screen, y down
using WindowEntry = Json;

namespace window_entry {
inline constexpr const char* kNumber = "windowNumber";
inline constexpr const char* kOwnerPid = "ownerPid";
inline constexpr const char* kOwnerName = "ownerName";
inline constexpr const char* kLayer = "layer";
inline constexpr const char* kBounds = "bounds";
}  // namespace window_entry

// A well-formed entry, as a backend builds it.
struct WindowInfo {
  int64_t windowNumber = 0;
  std::optional<int64_t> ownerPid;
  std::optional<std::string> ownerName;
  int layer = 0;
  Rect bounds;  // top-left origin, as above

  WindowEntry entry() const {
    WindowEntry e{{window_entry::kNumber, windowNumber},
                  {window_entry::kLayer, layer},
                  {window_entry::kBounds,
                   {{"X", bounds.origin.x}, {"Y", bounds.origin.y}, {"Width", bounds.size.width},
                    {"Height", bounds.size.height}}}};
    if (ownerPid) e[window_entry::kOwnerPid] = *ownerPid;
    if (ownerName) e[window_entry::kOwnerName] = *ownerName;
    return e;
  }
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // On-screen windows front to back, without desktop elements; empty when
  // the list cannot be read.
  virtual std::vector<WindowEntry> onScreenWindows() const = 0;
  // While an observer is set it runs on the main thread (also from inside
  // onScreenWindows(), which may meet a change first) after a window
  // appeared, vanished, moved, changed size or stacking (a burst may come as
  // one call); nullptr stops watching. A change already seen but not yet
  // read is told at once, from inside the call. False when this desktop
  // cannot report such changes (then nothing is ever called).
  virtual bool setChangeObserver(std::function<void()> observer) = 0;
};

struct PointerState {
  Point location;        // screen point
  unsigned buttons = 0;  // bit 0 left, bit 1 right
};

class Pointer {
 public:
  virtual ~Pointer() = default;
  virtual Point location() const = 0;         // screen point
  virtual unsigned pressedButtons() const = 0;  // bit 0 left, bit 1 right
  virtual double idleSeconds() const = 0;       // since the last input event
  // While an observer is set it runs on the main thread after the pointer
  // moved or a button was pressed or released anywhere on the desktop (a
  // burst of movement may come as one call); nullptr stops watching. False
  // when this desktop cannot report motion (then nothing is ever called).
  // While watching and nothing moved, location() and pressedButtons() are
  // answered without asking the display.
  virtual bool setMotionObserver(std::function<void()> observer) = 0;
  // Location and buttons at one instant; a backend answers with one query.
  virtual PointerState state() const { return PointerState{location(), pressedButtons()}; }
  // For a caller that asks once per step of a 1/60 s timer: the answer may be
  // the one asked for at its previous call, if that was at most two such
  // steps ago, so that a backend can ask ahead and read it without a round
  // trip. Older than that, or on the first call, it is state().
  virtual PointerState stepState() const { return state(); }
};

enum KeyModifier : unsigned { kCommand = 1, kShift = 2 };

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual std::string title() const = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  // An item; an empty action leaves the item to the focused window (edit commands).
  virtual std::shared_ptr<MenuItem> addItem(const std::string& title, const std::string& keyEquivalent,
                                            unsigned modifiers, std::function<void()> action,
                                            const std::string& selector = {}) = 0;
  virtual void addSeparator() = 0;
  virtual void addSubmenu(const std::string& title, std::shared_ptr<Menu> submenu) = 0;
  virtual std::vector<std::string> itemTitles() const = 0;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
};

}  // namespace vobbin::platform
