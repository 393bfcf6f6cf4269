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
  // Whether a snapshot could find something new other than a change of the
  // windows (which wakes it by itself); while false, and the windows stay,
  // the snapshot timer sleeps (asked as needsWalkSteps() is).
  bool needsSurfaceRefresh() const;
  // The 1/60 s walk step.
  void stepRoaming();
  // Whether a walk step could change anything now (a walk, a start or stop
  // waiting, a deadline due); while false the walk timer sleeps until
  // nextWalkDeadline() or until this turns true (asked after every step and
  // at every turn of the loop while asleep: cheap, changes nothing).
  bool needsWalkSteps() const;
  // The walk clock time at which a step could next change something; none
  // when only an outside change can (a fixed time, not recomputed from now).
  std::optional<double> nextWalkDeadline() const;
  void anchorToBottom();
  void settleDeferredReanchor();
  // Hiding, suspending, a screen change or the demo: no walk-now request
  // waits any more and the planner is interrupted.
  void interruptWalk();
  // A re-anchor to the floor waits for the page to confirm a walk stopped.
  bool reanchorAfterStop() const;
  // The user dropped the pet away from every surface.
  bool offEdgeByUser() const;
  const std::optional<RoamSurface>& selectedSurface() const { return controller_.selectedSurface(); }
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
