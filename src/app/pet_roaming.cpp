#include "app/pet_roaming.h"

#include <algorithm>

#include "app/pet_panel.h"

namespace vobbin {

namespace {
constexpr double kSnapDistance = 40;
}  // namespace

// Waiting for the walks: the host reads nothing of the desktop for them yet.
void PetRoaming::refreshRoamSurfaces(bool) {}
void PetRoaming::stepRoaming() {}
void PetRoaming::anchorToBottom() {}
void PetRoaming::settleDeferredReanchor() {}
void PetRoaming::toggleRoam() {}
void PetRoaming::roamNow() {}
void PetRoaming::sendRoamTestState() {}
void PetRoaming::interruptWalk() {}
bool PetRoaming::reanchorAfterStop() const { return false; }
bool PetRoaming::offEdgeByUser() const { return false; }
// The step and the snapshot do nothing yet, so they never need to run.
bool PetRoaming::needsWalkSteps() const { return false; }
bool PetRoaming::needsSurfaceRefresh() const { return false; }
std::optional<double> PetRoaming::nextWalkDeadline() const { return std::nullopt; }

std::optional<RoamSurface> PetRoaming::dropCat(Point paw) {
  auto surface = controller_.snapSurface(paw, kSnapDistance);
  controller_.userDropped(surface);
  return surface;
}

void PetRoaming::snapToSurface() {
  PetPanel& panel = n().panel;
  panel.clampPosition();
  refreshRoamSurfaces(false);
  Point paw = panel.pawPoint();
  if (auto surface = controller_.snapSurface(paw, kSnapDistance)) {
    controller_.standOn(*surface);
    panel.setPaw(Point{std::clamp(paw.x, surface->minX, surface->maxX), surface->y});
  } else {
    anchorToBottom();
  }
}

}  // namespace vobbin
