/*
 * Each entry point samples the host into a RoamScene, passes it to the controller, and in most
 * cases has carryOut play the returned steps on the panel, page, menus and settings. Because the
 * scene is a value, the controller decides from one sample while the steps change the real state
 * afterwards. Calls that run often or need only the gates ask for the cheap scene; those that
 * place the pet on a surface ask for the full one with screens and windows. The neighbours are
 * reached through an optional, so connect must come before any of these methods.
 */
#include "app/pet_roaming.h"

#include <unistd.h>

#include "app/menus.h"
#include "app/pet_page.h"
#include "app/pet_panel.h"
#include "app/settings_window.h"
#include "app/visibility.h"

namespace vobbin {

// Fills the scene in stages and stops early. The gates are always set, the paw only once a panel
// exists, and the desktop fields only on request; whatever is skipped keeps its RoamScene default.
// The panel check has to stay ahead of the reads of the panel's frame.
RoamScene PetRoaming::scene(bool withDesktop) const {
  RoamScene s;
  s.now = platform_.dispatch().main().uptime();
  PetPanel& panel = n().panel;
  s.hasPanel = panel.hasPanel();
  s.ready = n().page.isReady();
  s.hidden = n().visibility.hidden();
  s.suspended = n().visibility.suspended();
  s.wheelOpen = panel.wheelOpen();
  s.pressing = panel.pressing();
  s.nightLocked = readBool(n().page.latestStatus(), "nightLocked") == true;
  s.selfTest = services_.isSelfTestLaunch();
  s.updateLocked = n().settings.updateLocked();
  if (!s.hasPanel) return s;
  s.paw = panel.pawPoint();
  if (!withDesktop) return s;

  s.ownPid = static_cast<int64_t>(::getpid());
  s.screens = platform_.screens().all();
  s.screen = panel.currentScreen();
  s.metrics = panel.petMetrics();
  // Nothing is sampled while the wheel is open, so the list is not read then.
  if (!s.wheelOpen && s.screen) s.windows = platform_.windowList().onScreenWindows();
  s.panelFrame = panel.panel().frame();
  s.catRect = panel.catRect();
  s.subjectRect = panel.subjectRect();
  s.liveSubjectReady = panel.liveSubjectReady();
  s.ignoresMouseEvents = panel.panel().ignoresMouseEvents();
  return s;
}

void PetRoaming::carryOut(const RoamAnswer& answer) {
  using Kind = RoamStep::Kind;
  PetPanel& panel = n().panel;
  for (const RoamStep& step : answer) {
    switch (step.kind) {
      case Kind::SendPet:
        n().page.sendPet(step.message);
        break;
      case Kind::SetPaw:
        panel.setPaw(step.point);
        break;
      case Kind::OrderOut:
        panel.panel().orderOut();
        break;
      case Kind::OrderFront:
        panel.panel().orderFrontRegardless();
        break;
      case Kind::ClampPosition:
        panel.clampPosition();
        break;
      case Kind::SaveOrigin:
        panel.saveOrigin();
        break;
      case Kind::RoamSwitched:
        services_.preferences().set("roamEnabled", step.enabled);
        n().menus.showRoamEnabled(step.enabled);
        break;
      case Kind::ShowSettingsHome:
        n().settings.showSettingsTab("home");
        break;
      case Kind::OpenDemo:
        n().visibility.openDemo();
        break;
      case Kind::SettleLater: {
        // The job may outlive this object, so it holds a weak pointer and does nothing if the
        // object has gone. The later call samples a new scene instead of reusing the one behind
        // this answer.
        std::weak_ptr<PetRoaming> weak = weak_from_this();
        platform_.dispatch().main().postAfter(step.seconds, [weak] {
          if (auto self = weak.lock()) self->settleDeferredReanchor();
        });
        break;
      }
      case Kind::Click:
        wheelClick(step.point, step.count, step.enabled);
        break;
      case Kind::SendTestState:
        sendRoamTestState();
        break;
    }
  }
}

// Also sets the flag behind needsSurfaceRefresh. Having no panel clears it, so that state alone
// does not ask for more snapshots; an open wheel sets it until a snapshot is taken with the wheel
// closed.
RoamScene PetRoaming::snapshotScene() {
  RoamScene now = scene(true);
  // Without the window list (the wheel open, no screen) the next snapshot reads it.
  surfacesUnread_ = now.hasPanel && (now.wheelOpen || !now.screen);
  return now;
}

void PetRoaming::refreshRoamSurfaces(bool reanchorInvalid) {
  carryOut(controller_.refreshRoamSurfaces(snapshotScene(), reanchorInvalid));
}

void PetRoaming::petResized(bool reanchorInvalid) {
  carryOut(controller_.petResized(snapshotScene(), reanchorInvalid));
}

void PetRoaming::stepRoaming() {
  // Run 60 times a second: the step never needs the window list.
  RoamAnswer answer = controller_.stepRoaming(scene(false));
  if (answer.empty()) return;
  carryOut(answer);
  // The answer itself tells what happened: SetPaw marks a move and SaveOrigin the end of a walk.
  // Flags are collected first so that one step calls walkMoved at most once, however many entries
  // match, which keeps its count of eight in steps. An end refreshes the menu viewport even on,
  // say, the third move.
  bool moved = false, ended = false;
  for (const RoamStep& step : answer) {
    moved = moved || step.kind == RoamStep::Kind::SetPaw;
    ended = ended || step.kind == RoamStep::Kind::SaveOrigin;
  }
  if (moved || ended) n().panel.walkMoved(ended);
}

void PetRoaming::anchorToBottom() { carryOut(controller_.anchorToBottom(scene(true))); }

void PetRoaming::settleDeferredReanchor() { carryOut(controller_.settleDeferredReanchor(scene(true))); }

void PetRoaming::toggleRoam() { carryOut(controller_.toggleRoam(scene(false))); }

void PetRoaming::roamNow() { carryOut(controller_.roamNow(scene(false))); }

void PetRoaming::sendRoamTestState() { n().page.sendPet(controller_.roamTestState(scene(true))); }

void PetRoaming::handlePageMessage(const std::string& type, const Json& body) {
  // These two touch the planner only; the others may sample the desktop.
  const bool plannerOnly = type == "roamAck" || type == "roamReady";
  carryOut(controller_.pageMessage(type, body, scene(!plannerOnly)));
}

void PetRoaming::snapToSurface() {
  // Clamp first: the scene built on the next line samples the paw and the panel frame, and must
  // see the corrected position.
  n().panel.clampPosition();
  carryOut(controller_.snapToSurface(scene(true), true));
}

void PetRoaming::snapAfterDrop() { carryOut(controller_.snapToSurface(scene(true), false)); }

void PetRoaming::interruptWalk() { controller_.interrupt(scene(false)); }

void PetRoaming::pressBegan() { carryOut(controller_.pressBegan(scene(false))); }

// Uses the same uptime clock as the scene's time, so the planner's times stay comparable.
void PetRoaming::resumeWalks() { roamPlanner().resume(platform_.dispatch().main().uptime()); }

std::optional<double> PetRoaming::nextWalkDeadline() const { return controller_.nextWalkStep(scene(false)); }

// No deadline means no step is needed. A deadline equal to the present uptime already counts as
// due.
bool PetRoaming::needsWalkSteps() const {
  auto next = nextWalkDeadline();
  return next && *next <= platform_.dispatch().main().uptime();
}

void PetRoaming::wheelClick(Point pagePoint, int count, bool right) {
  PetPanel& panel = n().panel;
  bool hit = panel.petHitRect().contains(pagePoint);
  for (const Rect& r : panel.wheelHitRects()) hit = hit || r.contains(pagePoint);
  if (!hit) return;
  // Page coordinates run down from the panel's top-left corner.
  const Rect frame = panel.panel().frame();
  platform::PointerEvent event;
  // The inverse of PetPanel::pagePointIn. With the frame's left edge at 100 and its top at 900,
  // page point (20, 30) becomes (120, 870).
  event.location = Point{frame.minX() + pagePoint.x, frame.maxY() - pagePoint.y};
  event.clickCount = count;
  event.type = right ? platform::PointerEventType::RightDown : platform::PointerEventType::LeftDown;
  panel.handlePointer(event);
  event.type = right ? platform::PointerEventType::RightUp : platform::PointerEventType::LeftUp;
  panel.handlePointer(event);
}

}  // namespace vobbin
