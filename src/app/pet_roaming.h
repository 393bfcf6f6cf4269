// The host's side of roaming: what the pet host hands the roaming controller
// (the window list, the screens, the pet and the time) and how it carries
// out the controller's answer on the panel, the pet page, the menus and the
// settings window.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/lazy_services.h"
#include "platform/platform.h"
#include "roaming/roaming_controller.h"

namespace vobbin {

class HostMenus;
class PetPage;
class PetPanel;
class SettingsWindow;
class Visibility;

class PetRoaming : public std::enable_shared_from_this<PetRoaming> {
 public:
  struct Neighbours {
    PetPanel& panel;
    PetPage& page;
    Visibility& visibility;
    SettingsWindow& settings;
    HostMenus& menus;
  };
  PetRoaming(platform::Platform& platform, LazyServices& services) : platform_(platform), services_(services) {}
  void connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

  RoamPlanner& roamPlanner() { return controller_.roamPlanner(); }

  // The 0.25 s window-list snapshot (and the other callers of the surfaces).
  void refreshRoamSurfaces(bool reanchorInvalid);
  // The same after the pet's size changed around its paw (the top it stands on keeps it).
  void petResized(bool reanchorInvalid);
  // Whether a snapshot could find something new other than a change of the
  // windows (which wakes it by itself): the last one could not read them.
  // While false, and the windows stay, the snapshot timer sleeps.
  bool needsSurfaceRefresh() const { return surfacesUnread_; }
  // The 1/60 s walk step.
  void stepRoaming();
  // Whether a walk step could change anything now (a walk, a start or stop
  // waiting, a deadline due); while false the walk timer sleeps until
  // nextWalkDeadline() or until this turns true (asked after every step and
  // at every turn of the loop while asleep: cheap, changes nothing).
  bool needsWalkSteps() const;
  // A walk moves the panel; its steps keep the menu viewport (on every
  // eighth move and at the end), so the pointer steps need not.
  bool walking() const { return controller_.walking(); }
  // The uptime at which a step could next change something; none when only
  // an outside change can.
  std::optional<double> nextWalkDeadline() const;
  void anchorToBottom();
  void settleDeferredReanchor();
  // Hiding, suspending, a screen change, the demo and the context menu: no
  // walk-now request waits any more and the planner is interrupted.
  void interruptWalk();
  // A pointer press: stops the walk under way, then interrupts.
  void pressBegan();
  // A click on a control: the wait for the next walk starts again.
  void resumeWalks();
  // A re-anchor to the floor waits for the page to confirm a walk stopped.
  bool reanchorAfterStop() const { return controller_.reanchorAfterStop(); }
  // The user dropped the pet away from every surface.
  bool offEdgeByUser() const { return controller_.offEdgeByUser(); }
  const std::optional<RoamSurface>& selectedSurface() const { return controller_.selectedSurface(); }
  // Status-menu actions.
  void toggleRoam();
  void roamNow();
  void sendRoamTestState();
  // The pet page's walk messages ("roamAck", "roamStopped", "roamInterrupt",
  // "roamReady", "safeEdge", "roamTest").
  void handlePageMessage(const std::string& type, const Json& body);

  // Launch: the cat onto the nearest surface within 40 points, else onto the floor.
  void snapToSurface();
  // A drop: onto the nearest surface within 40 points, else left where it
  // is, away from every surface.
  void snapAfterDrop();

 private:
  Neighbours& n() { return *neighbours_; }
  const Neighbours& n() const { return *neighbours_; }
  // What the controller is to see now: the gates, the time and the paw;
  // with `withDesktop` also the screens, the window list, the pet's metrics
  // and the panel.
  RoamScene scene(bool withDesktop) const;
  // scene(true) for a refresh of the surfaces.
  RoamScene snapshotScene();
  void carryOut(const RoamAnswer& answer);
  void wheelClick(Point pagePoint, int count, bool right);

  platform::Platform& platform_;
  LazyServices& services_;
  std::optional<Neighbours> neighbours_;
  RoamingController controller_;
  bool surfacesUnread_ = false;
};

}  // namespace vobbin
