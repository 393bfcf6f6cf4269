#include "platform/gtk/root_watch.h"

#include <glib-unix.h>

#include <utility>

#include "platform/gtk/backend.h"
#include "platform/gtk/main_queue.h"

// X headers last: they define macros such as Status and None.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace vobbin::platform::gtk {

RootWatch::~RootWatch() {
  if (watch_) g_source_remove(watch_);
  if (dpy_) XCloseDisplay(dpy_);
}

bool RootWatch::open() {
  if (dpy_) return true;
  if (failed_) return false;
  failed_ = true;
  Display* shared = xDisplay();
  if (!shared) return false;
  Display* dpy = XOpenDisplay(DisplayString(shared));
  if (!dpy) return false;
  int event = 0, error = 0;
  int major = 2, minor = 2;  // from 2.1 on, raw events reach the root during grabs too
  if (!XQueryExtension(dpy, "XInputExtension", &opcode_, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success || major < 2) {
    XCloseDisplay(dpy);
    return false;
  }
  dpy_ = dpy;
  failed_ = false;
  watch_ = addFdWatch(
      ConnectionNumber(dpy_), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<RootWatch*>(self)->readEvents();
        return G_SOURCE_CONTINUE;
      },
      this);
  return true;
}

void RootWatch::select(bool on) {
  ::Window root = DefaultRootWindow(dpy_);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(dpy_, root, &mask, 1);
  XFlush(dpy_);
}

bool RootWatch::setObserver(std::function<void()> observer) {
  if (!observer) {
    if (observer_) select(false);
    observer_ = nullptr;
    return !failed_;
  }
  if (!open()) return false;
  if (!observer_) {
    // What was read before watching began may be stale already.
    ++changes_;
    select(true);
  }
  observer_ = std::move(observer);
  return true;
}

void RootWatch::readEvents() {
  // A broken connection ends in Xlib's I/O error handler, as GDK's would.
  bool changed = false;
  while (XPending(dpy_) > 0) {
    XEvent event;
    XNextEvent(dpy_, &event);
    if (event.xcookie.type == GenericEvent && event.xcookie.extension == opcode_) {
      int type = event.xcookie.evtype;
      changed = changed || type == XI_RawMotion || type == XI_RawButtonPress || type == XI_RawButtonRelease;
    }
  }
  if (!changed) return;
  ++changes_;
  // Events asked for earlier may still come in after the observer left.
  if (auto observer = observer_) observer();
}

}  // namespace vobbin::platform::gtk
