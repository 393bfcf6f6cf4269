// Screens and the pointer, from GDK and X11 (the window list: x11_window_list.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gtk/root_watch.h"
#include "platform/windows.h"

namespace vobbin::platform::gtk {

class Backend;

class GtkScreens final : public Screens {
 public:
  explicit GtkScreens(Backend& backend) : backend_(backend) {}
  ~GtkScreens() override;
  std::vector<Screen> all() const override;
  std::optional<Screen> main() const override;
  // The desktop said something changed: the next call reads the screens.
  void forget() const { cache_.reset(); }
  bool watches(unsigned long atom) const;

 private:
  // The work areas cost the server a few round trips per monitor, and the
  // walk reads the screens four times a second: they are read again only
  // after the monitors, the desktop, the window manager or its work area
  // changed, and at least every few seconds.
  void watch() const;

  Backend& backend_;
  mutable std::optional<std::vector<Screen>> cache_;
  mutable double cachedAt_ = 0;
  mutable bool watching_ = false;
  mutable unsigned long watchedAtoms_[3] = {0, 0, 0};
  mutable std::vector<unsigned long> gdkHandlers_;
};

class GtkPointer final : public Pointer {
 public:
  explicit GtkPointer(Backend& backend);
  Point location() const override;
  unsigned pressedButtons() const override;
  double idleSeconds() const override;
  bool setMotionObserver(std::function<void()> observer) override { return motion_->setObserver(std::move(observer)); }
  // One XQueryPointer for both; while motion is watched, the last answer
  // holds until the pointer moves.
  PointerState state() const override;
  // Asks ahead on a connection of its own that the loop does not watch: the
  // answer waits there until the next step reads it, and its coming wakes
  // nobody. A step that waited on a round trip would sleep once more.
  PointerState stepState() const override;
  ~GtkPointer() override;

 private:
  struct Ahead;
  Backend& backend_;
  PointerState queryState() const;
  PointerState fromRoot(int rootX, int rootY, unsigned int mask) const;
  mutable std::unique_ptr<Ahead> ahead_;
  std::unique_ptr<RootWatch> motion_ = std::make_unique<RootWatch>();
  mutable std::optional<std::pair<uint64_t, PointerState>> state_;
  mutable int screenSaverExtension_ = -1;  // unknown, 0 absent, 1 present
};

}  // namespace vobbin::platform::gtk
