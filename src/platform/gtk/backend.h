// State shared by the pieces of the GTK backend (all main thread).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "common/geometry.h"
#include "platform/application.h"

struct _XDisplay;  // Xlib's Display, without its macros

namespace vobbin::platform::gtk {

// The primary monitor, else the first one; null without a display.
GdkMonitor* primaryGdkMonitor();
inline Rect rectFromGdk(const GdkRectangle& r) {
  return Rect{double(r.x), double(r.y), double(r.width), double(r.height)};
}
// The X display behind GDK's default display; null when that is not X11.
_XDisplay* xDisplay();
// A 32-bit property of an X window as a list of longs (Xlib's format-32
// layout), at most `max` items; empty when absent or of another format.
std::vector<unsigned long> cardinals(_XDisplay* dpy, unsigned long window, unsigned long property,
                                     unsigned long type, long max = 4096);

class GtkMainQueue;
class GtkWindowImpl;

class Backend {
 public:
  explicit Backend(GtkMainQueue& mainQueue) : mainQueue_(mainQueue) {}

  GtkMainQueue& mainQueue() { return mainQueue_; }

  // The primary monitor in GDK root coordinates (logical pixels).
  Rect primaryMonitor() const;
  // The factor between X11 device pixels and GDK logical pixels.
  int windowScale() const;

  ActivationPolicy activationPolicy() const { return policy_; }
  void setActivationPolicy(ActivationPolicy policy);

  void addWindow(GtkWindowImpl* window);
  void removeWindow(GtkWindowImpl* window);
  const std::vector<GtkWindowImpl*>& windows() const { return windows_; }
  void noteActive(GtkWindowImpl* window) { lastActive_ = window; }
  // The window with the keyboard focus, else the one that had it last.
  GtkWindowImpl* focusedWindow() const;
  bool hasVisibleWindows() const;

  // Accelerators of the main menu, given to our focusable windows.
  void setMainAccelGroup(GtkAccelGroup* group);
  GtkAccelGroup* mainAccelGroup() const { return accelGroup_; }

  // One of our menus was shown or hidden; menu tracking follows.
  void setMenuShown(const void* menu, bool shown);

  // The time of the pointer event our handlers are looking at, else GDK_CURRENT_TIME.
  guint32 pointerEventTime() const { return pointerEventTime_; }
  void setPointerEventTime(guint32 time) { pointerEventTime_ = time; }

  // Set by the application: the user closed a window.
  std::function<void()> onUserClosedWindow;

 private:
  GtkMainQueue& mainQueue_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  std::vector<GtkWindowImpl*> windows_;
  GtkWindowImpl* lastActive_ = nullptr;
  GtkAccelGroup* accelGroup_ = nullptr;
  std::set<const void*> shownMenus_;
  guint32 pointerEventTime_ = GDK_CURRENT_TIME;
};

}  // namespace vobbin::platform::gtk
