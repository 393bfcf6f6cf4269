// Pointer motion and buttons anywhere on the desktop, heard on the root
// window as XInput 2 raw events. The watch reads an X connection of its own,
// so GDK's own set-up is left alone, and asks for its events only while an
// observer is set: a pointer in motion costs nothing while nobody listens.
#pragma once

#include <cstdint>
#include <functional>

struct _XDisplay;

namespace vobbin::platform::gtk {

class RootWatch {
 public:
  RootWatch() = default;
  ~RootWatch();
  RootWatch(const RootWatch&) = delete;
  RootWatch& operator=(const RootWatch&) = delete;

  // False when the display cannot report these changes (nothing is called then).
  bool setObserver(std::function<void()> observer);
  // Counts the changes heard while watching: a value read while watching
  // holds for as long as watching() and this count stay the same.
  bool watching() const { return static_cast<bool>(observer_); }
  uint64_t changes() const { return changes_; }

 private:
  bool open();
  void select(bool on);
  void readEvents();

  _XDisplay* dpy_ = nullptr;
  bool failed_ = false;
  int opcode_ = 0;  // XInput's, for the pointer
  unsigned watch_ = 0;  // the GLib source reading the connection
  std::function<void()> observer_;
  uint64_t changes_ = 0;
};

}  // namespace vobbin::platform::gtk
