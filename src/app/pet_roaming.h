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
  // The 1/60 s walk step.
  void stepRoaming();
  void anchorToBottom();
  void settleDeferredReanchor();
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
  // Hiding, suspending, a screen change, the demo, the context menu.
  void interruptWalks();
  // A pointer press: stops the walk under way, then interrupts.
  void pressBegan();
  // A click on a control: the wait for the next walk starts again.
  void resumeWalks();

  bool walkActive() { return roamPlanner().activeSequence().has_value(); }
  bool reanchorPending() const { return controller_.reanchorAfterStop(); }
  bool standsOnSurface() const { return controller_.selectedSurface().has_value(); }
  bool offEdgeByUser() const { return controller_.offEdgeByUser(); }

  // The walk-step timer may sleep while this is false: then no step can
  // change anything before `nextWalkStepAt()` (the uptime; none: not until
  // something else happens). Every roaming call that may change that calls
  // the hook given to `setWalkStepWake`, and so does each snapshot, which
  // also sees gates that opened without roaming (the wheel, a press, the
  // night lock, visibility).
  bool needsWalkSteps() const;
  std::optional<double> nextWalkStepAt() const;
  void setWalkStepWake(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  Neighbours& n() { return *neighbours_; }
  const Neighbours& n() const { return *neighbours_; }
  // What the controller is to see now: the gates, the time and the paw;
  // with `withDesktop` also the screens, the window list, the pet's metrics
  // and the panel.
  RoamScene scene(bool withDesktop) const;
  void carryOut(const RoamAnswer& answer);
  void wheelClick(Point pagePoint, int count, bool right);

  platform::Platform& platform_;
  LazyServices& services_;
  std::optional<Neighbours> neighbours_;
  RoamingController controller_;
  std::function<void()> wake_;
};

}  // namespace vobbin
