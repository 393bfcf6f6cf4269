// The roaming controller: makes the cat walk on its own. The host hands it a
// plain scene of what it sees (windows, screens, the pet, the time) and
// carries out the steps it answers; the controller keeps the walkable
// surfaces, the surface the cat stands on, the re-anchor and walk-now
// requests, and the walk planner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/windows.h"
#include "roaming/roam_geometry.h"
#include "roaming/roam_planner.h"

namespace vobbin {

// What the host sees at the moment of a call; the controller keeps none of it.
struct RoamScene {
  double now = 0;  // system uptime, seconds (the walk clock)
  bool hasPanel = false;
  // The window list as the desktop reports it, front to back (left empty
  // for a walk step, which never reads it).
  std::vector<platform::WindowEntry> windows;
  std::vector<platform::Screen> screens;   // primary first
  std::optional<platform::Screen> screen;  // the screen the pet is on
  int64_t ownPid = 0;
  Point paw;  // the paw's screen point
  RoamPetMetrics metrics;
  // The host's state that gates walking.
  bool ready = false;
  bool hidden = false;
  bool suspended = false;
  bool wheelOpen = false;
  bool pressing = false;
  bool nightLocked = false;
  bool updateLocked = false;  // a mandatory update locks the commands
  bool selfTest = false;
  // The panel as the self-test reports it.
  Rect panelFrame;
  Rect catRect;      // page coordinates
  Rect subjectRect;  // page coordinates
  bool liveSubjectReady = false;
  bool ignoresMouseEvents = false;
};

// One thing the controller asks the host to do; the steps of an answer run in order.
struct RoamStep {
  enum class Kind {
    SendPet,           // post `message` to the pet page
    SetPaw,            // move the panel so the paw is at `point`
    OrderOut,          // hide the panel
    OrderFront,        // show the panel without activating the application
    ClampPosition,     // keep the visible pet on screen
    SaveOrigin,        // store the position
    RoamSwitched,      // store `enabled` as the roaming switch and retitle its menu item
    ShowSettingsHome,  // open the settings window on its home tab
    OpenDemo,          // the host's demo action
    SettleLater,       // settle a deferred re-anchor after `seconds`, if still pending
    Click,             // a click of `count` at `point` (page coordinates), right button when `enabled`
    SendTestState,     // post "roamTestState" as things stand once the steps before have run
  };
  Kind kind = Kind::SendPet;
  Json message;
  Point point;
  bool enabled = false;
  double seconds = 0;
  int count = 0;
};
using RoamAnswer = std::vector<RoamStep>;

class RoamingController {
 public:
  RoamingController();

  // The walk planner; its random source hands out the
  // queued test choices first, oldest first, then uniform draws in [0, 1].
  RoamPlanner& roamPlanner();
  // True while a walk moves the paw.
  bool walking() const;
  void setTestChoices(std::vector<double> choices);

  // Samples the windows into walkable surfaces and checks the surface the
  // cat stands on; with `reanchorInvalid`, a vanished surface re-anchors.
  RoamAnswer refreshRoamSurfaces(const RoamScene& scene, bool reanchorInvalid);
  // The same after the pet's size changed around its paw: a new size moves
  // the ends of every surface, so the top the cat stands on (same window, same
  // height) keeps it, the paw clamped into its new ends.
  RoamAnswer petResized(const RoamScene& scene, bool reanchorInvalid);
  // One 1/60 s walk step.
  RoamAnswer stepRoaming(const RoamScene& scene);
  // Puts the cat on the floor surface.
  RoamAnswer anchorToBottom(const RoamScene& scene);
  // Finishes a re-anchor that waited for a walk's stop.
  RoamAnswer settleDeferredReanchor(const RoamScene& scene);
  // The roaming switch.
  RoamAnswer toggleRoam(const RoamScene& scene);
  // Walk now.
  RoamAnswer roamNow(const RoamScene& scene);
  // A walk message of the pet page ("roamAck", "roamStopped", ...); other types do nothing.
  RoamAnswer pageMessage(const std::string& type, const Json& body, const RoamScene& scene);
  // The self-test's "roamTestState" message.
  Json roamTestState(const RoamScene& scene) const;

  // Refreshes the surfaces without re-anchoring and puts the paw on the
  // nearest one within 40 points. Without one, the launch anchors to the
  // floor (`anchorOnMiss`) and a drop leaves the cat where the user put it.
  RoamAnswer snapToSurface(const RoamScene& scene, bool anchorOnMiss);
  // Hiding, suspending, a screen change, the demo and the context menu:
  // no walk-now waits any more and the planner is interrupted.
  void interrupt(const RoamScene& scene);
  // A pointer press: as `interrupt`, after a stop for the walk under way.
  RoamAnswer pressBegan(const RoamScene& scene);

  // When the next walk step can change anything: a time (at or before
  // `scene.now`: the next step), or none while nothing but another call can.
  std::optional<double> nextWalkStep(const RoamScene& scene) const;

  const std::vector<RoamSurface>& roamSurfaces() const { return roamSurfaces_; }
  const std::optional<RoamSurface>& selectedSurface() const { return selectedSurface_; }
  bool reanchorAfterStop() const { return reanchorAfterStop_; }
  bool offEdgeByUser() const { return offEdgeByUser_; }
  bool pendingRoamNow() const { return pendingRoamNow_; }

 private:
  // The planner's random source holds these weakly.
  struct Choices {
    std::vector<double> testRoamChoices;
  };

  void refresh(const RoamScene& scene, bool reanchorInvalid, RoamAnswer& out, bool resized = false);
  void anchor(const RoamScene& scene, RoamAnswer& out);
  void settle(const RoamScene& scene, RoamAnswer& out);
  void walkNow(const RoamScene& scene, RoamAnswer& out);
  void toggle(const RoamScene& scene, RoamAnswer& out);
  void stopped(uint64_t sequence, const RoamScene& scene, RoamAnswer& out);
  void test(const Json& body, const RoamScene& scene, RoamAnswer& out);
  bool walkGatesOpen(const RoamScene& scene) const;

  std::shared_ptr<Choices> choices_ = std::make_shared<Choices>();
  std::unique_ptr<RoamPlanner> roamPlanner_;
  std::vector<RoamSurface> roamSurfaces_;
  std::optional<RoamSurface> selectedSurface_;
  bool reanchorAfterStop_ = false;
  std::optional<uint64_t> deferredReanchorSequence_;
  bool offEdgeByUser_ = false;
  bool pendingRoamNow_ = false;
};

}  // namespace vobbin
