// The pointer on the pet panel: presses, drags and clicks on the cat, when
// the panel lets clicks through, and the cursor tracking.
#include "app/pet_panel.h"

namespace vobbin {

// Waiting for the pointer rules: nothing is taken, the panel stays click-through.
std::optional<std::string> DragDirectionTracker::update(double) { return std::nullopt; }

bool PetPanel::handlePointer(const platform::PointerEvent&) { return false; }
void PetPanel::cancelPointer() {}

void PetPanel::mouseTick() {
  mouseTickCounter_ = (mouseTickCounter_ + 1) % 8;
  updateMousePassthrough(mouseTickCounter_ == 0);
}

void PetPanel::updateMousePassthrough(bool) {}
Rect PetPanel::petHitRect() const { return catRect_; }
void PetPanel::sendCursorTrackInactiveIfNeeded() {}

}  // namespace vobbin
