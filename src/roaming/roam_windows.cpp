/*
 * Filters loosely typed window-list entries down to windows that can carry or hide the pet.
 * usable() checks one entry member by member and gives up at the first unfit one, then flips its
 * bounds to screen coordinates. roamWindows() collects the survivors in their original order,
 * which the occlusion test in RoamGeometry::surfaces() relies on.
 */
#include "roaming/roam_windows.h"

#include <cmath>

namespace vobbin {

namespace {

// A number member; a non-finite one counts as absent.
std::optional<double> finiteNumber(const Json& object, const char* key) {
  auto value = readNumber(object, key);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<RoamWindow> usable(const Json& entry, int64_t ownPid, double primaryScreenTop) {
  namespace key = platform::window_entry;
  auto layer = finiteNumber(entry, key::kLayer);
  if (!layer || *layer != 0) return std::nullopt;
  // An entry with an unknown owner is dropped too, since it cannot be told apart from this
  // process's own windows.
  auto pid = finiteNumber(entry, key::kOwnerPid);
  if (!pid || *pid == static_cast<double>(ownPid)) return std::nullopt;
  if (auto owner = readString(entry, key::kOwnerName); owner && *owner == "Dock") return std::nullopt;
  // Window numbers name surfaces, so they must be whole and fit 64 bits.
  auto number = readInteger(entry, key::kNumber);
  if (!number) return std::nullopt;
  auto bounds = readObject(entry, key::kBounds);
  if (!bounds) return std::nullopt;
  auto x = finiteNumber(*bounds, "X"), y = finiteNumber(*bounds, "Y");
  auto width = finiteNumber(*bounds, "Width"), height = finiteNumber(*bounds, "Height");
  // Empty rectangles have no top edge to walk on.
  if (!x || !y || !width || !height || !(*width > 0) || !(*height > 0)) return std::nullopt;
  return RoamWindow{*number, RoamGeometry::windowRectFromCG(Rect{*x, *y, *width, *height}, primaryScreenTop)};
}

}  // namespace

std::vector<RoamWindow> roamWindows(const std::vector<platform::WindowEntry>& entries, int64_t ownPid,
                                    double primaryScreenTop) {
  std::vector<RoamWindow> out;
  for (const auto& entry : entries) {
    // A dropped entry vanishes entirely, so it neither offers a surface nor covers the windows
    // behind it.
    if (auto window = usable(entry, ownPid, primaryScreenTop)) out.push_back(*window);
  }
  return out;
}

}  // namespace vobbin
