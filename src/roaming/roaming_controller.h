// The roaming controller: makes the cat walk on its own. The host hands it a
// plain scene of what it sees (windows, screens, pointer, the pet, the time)
// and carries out the steps it answers; the controller keeps the walkable
// surfaces, the surface the cat stands on, the re-anchor and walk-now
// requests, and the walk planner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/windows.h"
#include "roaming/roam_geometry.h"
#include "roaming/roam_planner.h"

namespace vobbin {

// What the host sees at the moment of a call; the controller keeps none of it.
struct RoamScene {
  double now = 0;                             // system uptime, seconds (the walk clock)
  std::vector<platform::WindowInfo> windows;  // on-screen windows, front to back
  std::vector<platform::Screen> screens;      // primary first
  std::optional<platform::Screen> screen;     // the screen the pet is on
  Point pointer;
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
};

// One thing the controller asks the host to do; the steps of an answer run in order.
struct RoamStep {
  enum class Kind {
    SendPet,           // post `message` to the pet page
    SetPaw,            // move the panel so the paw is at `paw`
    OrderOut,          // hide the panel
    OrderFront,        // show the panel without activating the application
    ClampPosition,     // keep the visible pet on screen
    SaveOrigin,        // store the position
    RoamSwitched,      // store `enabled` as the roaming switch and retitle its menu item
    ShowSettingsHome,  // open the settings window on its home tab
    OpenDemo,          // the host's demo action
    SettleLater,       // settle a deferred re-anchor after `seconds`, if still pending
  };
  Kind kind = Kind::SendPet;
  Json message;
  Point paw;
  bool enabled = false;
  double seconds = 0;
};
using RoamAnswer = std::vector<RoamStep>;

class RoamingController {
 public:
  RoamingController();

  // The walk planner, made on first use; its random source hands out the
  // queued test choices first, oldest first.
  RoamPlanner& roamPlanner();
  void queueTestChoices(const std::vector<double>& choices);

  // Samples the windows into walkable surfaces and checks the surface the
  // cat stands on; with `reanchorInvalid`, a vanished surface re-anchors.
  RoamAnswer refreshRoamSurfaces(const RoamScene& scene, bool reanchorInvalid);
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
  // A walk message of the pet page ("roamAck", "roamStopped", ...).
  RoamAnswer pageMessage(const std::string& type, const Json& body, const RoamScene& scene);
  // The self-test's "roamTestState" message.
  Json roamTestState(const RoamScene& scene) const;

  // The surface within `maxDistance` of the paw the cat would stand on.
  std::optional<RoamSurface> snapSurface(Point paw, double maxDistance) const;
  // The cat stands on `surface` now.
  void standOn(const RoamSurface& surface);
  // The user dropped the cat onto `surface`, or away from every surface.
  void userDropped(const std::optional<RoamSurface>& surface);
  // A pointer press or the context menu: a waiting walk-now is dropped.
  void cancelPendingRoamNow() { pendingRoamNow_ = false; }
  const std::optional<RoamSurface>& selectedSurface() const { return selectedSurface_; }

 private:
  double nextRandom();

  std::unique_ptr<RoamPlanner> roamPlanner_;
  std::mt19937_64 engine_;
  std::vector<double> testRoamChoices_;
  std::vector<RoamSurface> roamSurfaces_;
  std::optional<RoamSurface> selectedSurface_;
  bool reanchorAfterStop_ = false;
  std::optional<uint64_t> deferredReanchorSequence_;
  bool offEdgeByUser_ = false;
  bool pendingRoamNow_ = false;
};

}  // namespace vobbin
