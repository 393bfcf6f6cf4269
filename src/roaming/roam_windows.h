// Which window-list entries the pet may walk on or be hidden by.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/windows.h"
#include "roaming/roam_geometry.h"

namespace vobbin {

// The entries (front to back) of ordinary windows of other processes that have
// a number and real bounds, in screen coordinates; `primaryScreenTop` is the
// top of the first screen's frame. Anything missing or mistyped drops the entry.
std::vector<RoamWindow> roamWindows(const std::vector<platform::WindowEntry>& entries, int64_t ownPid,
                                    double primaryScreenTop);

}  // namespace vobbin
