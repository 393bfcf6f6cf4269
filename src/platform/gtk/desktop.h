// Screens, the window list and the pointer, from GDK and X11.
#pragma once

#include <map>
#include <string>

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

class X11WindowList final : public WindowList {
 public:
  explicit X11WindowList(Backend& backend) : backend_(backend) {}
  std::vector<WindowInfo> onScreenWindows() const override;

 private:
  std::string ownerName(long pid, unsigned long window) const;
  Backend& backend_;
  mutable std::map<long, std::string> names_;  // by pid
  mutable std::map<long, std::string> previousNames_;
};

class GtkPointer final : public Pointer {
 public:
  explicit GtkPointer(Backend& backend) : backend_(backend) {}
  Point location() const override;
  unsigned pressedButtons() const override;
  double idleSeconds() const override;

 private:
  Backend& backend_;
  mutable int screenSaverExtension_ = -1;  // unknown, 0 absent, 1 present
};

}  // namespace vobbin::platform::gtk
