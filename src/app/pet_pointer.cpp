// The pointer on the pet panel: presses, drags and clicks on the cat, when
// the panel lets clicks through, and the cursor tracking.
#include "app/pet_panel.h"

namespace vobbin {

namespace {
// How far around the panel the pointer keeps the checks running: the cursor
// tracking reaches past the panel's edges.
constexpr double kPointerReach = 160;
}  // namespace

// Waiting for the pointer rules: nothing is taken, the panel stays click-through.
std::optional<std::string> DragDirectionTracker::update(double) { return std::nullopt; }

bool PetPanel::handlePointer(const platform::PointerEvent&) { return false; }
void PetPanel::cancelPointer() {}

void PetPanel::mouseTick() {
  mouseTickCounter_ = (mouseTickCounter_ + 1) % 8;
  updateMousePassthrough(mouseTickCounter_ == 0);
}

bool PetPanel::needsPointerChecks() const {
  if (!panel_) return false;
  // A press (and its release that the panel may miss), the tracking, the open wheel.
  if (pointerStart_ || pointerReleaseTicks_ > 0 || cursorTrackActive_ || wheelHome_) return true;
  Rect frame = panel_->frame();
  Rect reach{frame.minX() - kPointerReach, frame.minY() - kPointerReach, frame.width() + 2 * kPointerReach,
             frame.height() + 2 * kPointerReach};
  return reach.contains(platform_.pointer().location());
}

void PetPanel::updateMousePassthrough(bool) {}
Rect PetPanel::petHitRect() const { return catRect_; }
void PetPanel::sendCursorTrackInactiveIfNeeded() {}

}  // namespace vobbin
