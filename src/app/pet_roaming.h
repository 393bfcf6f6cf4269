// The host's side of roaming: what the pet host hands the roaming controller
// (the window list, the screens, the pointer, the pet and the time) and how
// it carries out the controller's answer on the panel, the pet page and the
// settings window.
#pragma once

#include <optional>

#include "roaming/roaming_controller.h"

namespace vobbin {

class PetPanel;

class PetRoaming {
 public:
  struct Neighbours {
    PetPanel& panel;
  };
  void connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

  RoamPlanner& roamPlanner() { return controller_.roamPlanner(); }

  // The 0.25 s window-list snapshot (and the other callers of the surfaces).
  void refreshRoamSurfaces(bool reanchorInvalid);
  // The 1/60 s walk step.
  void stepRoaming();
  void anchorToBottom();
  void settleDeferredReanchor();
  // Status-menu actions.
  void toggleRoam();
  void roamNow();
  void sendRoamTestState();
  // Launch: the cat onto the nearest surface within 40 points, else onto the floor.
  void snapToSurface();
  // The pointer: a press or the context menu drops a waiting walk-now.
  void cancelPendingRoamNow() { controller_.cancelPendingRoamNow(); }
  // The user dropped the cat with its paw at `paw`: the surface within 40
  // points it now stands on, or none (it stands away from every edge).
  std::optional<RoamSurface> dropCat(Point paw);

 private:
  Neighbours& n() { return *neighbours_; }

  std::optional<Neighbours> neighbours_;
  RoamingController controller_;
};

}  // namespace vobbin
