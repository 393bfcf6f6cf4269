// The rules every backend's windows keep, as one set of cases that runs
// against the fake platform (unit tests) and against GTK under Xvfb (e2e),
// with the same expectations.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace vobbin::test::rules {

// What a backend's test gives the shared cases.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual platform::Platform& platform() = 0;
  // The user clicks `button` (1 left, 3 right) at the screen point `at`,
  // `delayMs` after the previous click.
  virtual void click(platform::Window& window, unsigned button, Point at, int delayMs) = 0;
  // Waits (boundedly) until `done` holds; the desktop delivers meanwhile.
  virtual bool waitFor(const std::function<bool()>& done) = 0;
};

void newWindowDefaults(Rig& rig);
void childWindowsFollowTheirParent(Rig& rig);
void clickCountsFromTimeAndDistance(Rig& rig);

}  // namespace vobbin::test::rules
