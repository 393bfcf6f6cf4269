// Screens and the pointer, from GDK and X11 (the window list: x11_window_list.h).
#pragma once

#include "platform/windows.h"

namespace vobbin::platform::gtk {

class Backend;

class GtkScreens final : public Screens {
 public:
  explicit GtkScreens(Backend& backend) : backend_(backend) {}
  std::vector<Screen> all() const override;
  std::optional<Screen> main() const override;

 private:
  Backend& backend_;
};

class GtkPointer final : public Pointer {
 public:
  explicit GtkPointer(Backend& backend) : backend_(backend) {}
  Point location() const override;
  unsigned pressedButtons() const override;
  double idleSeconds() const override;
  // One XQueryPointer for both.
  PointerState state() const override;

 private:
  Backend& backend_;
  mutable int screenSaverExtension_ = -1;  // unknown, 0 absent, 1 present
};

}  // namespace vobbin::platform::gtk
