/*
 * Turns a scene plus one call (a walk step, a press, a page message, a test command) into an
 * ordered list of steps for the host. The public methods create an empty answer and hand it to
 * private helpers that append to it, so refresh, settle, anchor and walkNow can be chained within
 * one answer. They share the selected surface: refresh may drop it, anchoring and snapping set it,
 * and the planner is ticked against it. When that surface vanishes during a walk, the move to the
 * floor waits; reanchorAfterStop_ then keeps the walk gates closed until settle runs.
 */
#include "roaming/roaming_controller.h"

#include <cmath>
#include <random>

#include "roaming/roam_windows.h"

namespace vobbin {

namespace {

constexpr double kSnapDistance = 40;
constexpr double kSettleAfterSwitchOff = 0.5;
// How far from a floor end the "edge" command puts the paw.
constexpr double kEdgeInset = 180;

RoamStep send(Json message) {
  RoamStep step;
  step.message = std::move(message);
  return step;
}

RoamStep stepOf(RoamStep::Kind kind) {
  RoamStep step;
  step.kind = kind;
  return step;
}

RoamStep setPaw(Point paw) {
  RoamStep step = stepOf(RoamStep::Kind::SetPaw);
  step.point = paw;
  return step;
}

// x raised to the surface's left end, then lowered to its right end (an
// undefined x lands on the left end).
double clampInto(double x, const RoamSurface& surface) { return std::fmin(std::fmax(x, surface.minX), surface.maxX); }

// A walk's sequence as the page sends it: a whole number from 0 to 2^64 - 1.
std::optional<uint64_t> readSequence(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("sequence");
  if (it == body.end()) return std::nullopt;
  // Tested before the signed case, because is_number_integer is true for unsigned values as well.
  // Read as int64_t, a sequence of 2^63 or more would come out negative and be refused.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t value = it->get<int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<uint64_t>(value);
  }
  if (it->is_number_float()) {
    double value = it->get<double>();
    // Written as a negation so that NaN, which fails every comparison, is refused too. The bound
    // is 2^64, so the cast below cannot overflow; 7.0 passes and 7.5 fails the trunc test.
    if (!(value >= 0) || value >= 18446744073709551616.0 || std::trunc(value) != value) return std::nullopt;
    return static_cast<uint64_t>(value);
  }
  return std::nullopt;
}

Json rectObject(const Rect& r) {
  return Json{{"left", r.origin.x}, {"top", r.origin.y}, {"width", r.size.width}, {"height", r.size.height}};
}

}  // namespace

// The weak pointer is taken from choices_, so that member has to stay declared before
// roamPlanner_: members are built in declaration order, whatever the order written here.
RoamingController::RoamingController()
    : roamPlanner_(std::make_unique<RoamPlanner>(makeRoamRandom(std::weak_ptr<Choices>(choices_),
                                                                &Choices::testRoamChoices, std::random_device{}()))) {}

RoamPlanner& RoamingController::roamPlanner() { return *roamPlanner_; }

bool RoamingController::walking() const { return roamPlanner_->moving(); }

// Replaces the queue, so choices from an earlier call that were not drawn yet are lost.
void RoamingController::setTestChoices(std::vector<double> choices) { choices_->testRoamChoices = std::move(choices); }

// ---- the window snapshot ----

RoamAnswer RoamingController::refreshRoamSurfaces(const RoamScene& scene, bool reanchorInvalid) {
  RoamAnswer out;
  refresh(scene, reanchorInvalid, out);
  return out;
}

RoamAnswer RoamingController::petResized(const RoamScene& scene, bool reanchorInvalid) {
  RoamAnswer out;
  refresh(scene, reanchorInvalid, out, true);
  return out;
}

// Rebuilds the surface list, then looks up the selected surface in it by id. An equal surface is
// kept, a resize at the same height adopts the new ends, and any other difference drops the
// selection. With nothing selected the work ends once the list is rebuilt.
void RoamingController::refresh(const RoamScene& scene, bool reanchorInvalid, RoamAnswer& out, bool resized) {
  // Here the previous list and selection stay in force, so a caller that anchors next works with
  // the older surfaces.
  if (!scene.hasPanel || scene.wheelOpen || !scene.screen) return;
  std::vector<RoamWindow> windows;
  // front() needs at least one screen; without any, the surfaces are built from an empty window
  // list.
  if (!scene.screens.empty()) windows = roamWindows(scene.windows, scene.ownPid, scene.screens.front().frame.maxY());
  roamSurfaces_ = RoamGeometry::surfaces(scene.screen->frame, scene.screen->visibleFrame, windows, scene.metrics);

  if (!selectedSurface_) return;
  for (const auto& surface : roamSurfaces_) {
    if (surface.id != selectedSurface_->id) continue;
    if (surface == *selectedSurface_) return;
    if (resized && surface.y == selectedSurface_->y) {
      selectedSurface_ = surface;
      // A paw still between the new ends gets no step. With ends 120 and 480, x 300 stays where it
      // is and x 490 is moved to 480.
      if (scene.paw.x != clampInto(scene.paw.x, surface)) out.push_back(setPaw(Point{clampInto(scene.paw.x, surface), surface.y}));
      return;
    }
    break;  // the first of that name decides
  }
  // Gone, or changed at all (even moved by a point): the cat may not stay.
  selectedSurface_.reset();
  offEdgeByUser_ = false;
  // The selection is already cleared at this point, so leaving here means the cat stands on no
  // surface until another call selects one.
  if (!reanchorInvalid || scene.hidden || scene.suspended) return;
  auto& planner = roamPlanner();
  if (auto walk = planner.activeSequence()) {
    // Out of sight until the page has stopped the walk; then onto the floor.
    reanchorAfterStop_ = true;
    // Kept so that stopped() can tell the page's reply for this walk from a reply for another one.
    deferredReanchorSequence_ = *walk;
    out.push_back(stepOf(RoamStep::Kind::OrderOut));
    // Ticking with no surface lets the planner end the walk itself. If it answers with something
    // other than a Stop, the sequence noted above is used, so the page is told to stop in both
    // cases.
    RoamIntent intent = planner.tick(scene.now, scene.paw.x, std::nullopt);
    const auto* stop = intent.as<RoamIntent::Stop>();
    uint64_t sequence = stop ? stop->sequence : *deferredReanchorSequence_;
    out.push_back(send(Json{{"type", "roamStop"}, {"sequence", sequence}, {"immediate", true}}));
  } else {
    anchor(scene, out);
  }
}

// ---- walking ----

bool RoamingController::walkGatesOpen(const RoamScene& scene) const {
  // The one test for both stepRoaming and nextWalkStep, so a step is not announced as due for a
  // scene in which stepRoaming would refuse it.
  return scene.ready && !scene.hidden && !scene.suspended && !scene.wheelOpen && !reanchorAfterStop_ &&
         !scene.pressing && !scene.nightLocked;
}

RoamAnswer RoamingController::stepRoaming(const RoamScene& scene) {
  RoamAnswer out;
  if (!walkGatesOpen(scene)) return out;
  // The planner only supplies an x; the height of a Move comes from the selected surface. Start
  // and Stop are passed on to the page, and any other intent leaves the answer empty.
  RoamIntent intent = roamPlanner().tick(scene.now, scene.paw.x, selectedSurface_);
  if (const auto* start = intent.as<RoamIntent::Start>()) {
    out.push_back(send(Json{{"type", "roamStart"}, {"sequence", start->sequence}, {"direction", start->direction}}));
  } else if (const auto* move = intent.as<RoamIntent::Move>()) {
    if (selectedSurface_) out.push_back(setPaw(Point{move->x, selectedSurface_->y}));
  } else if (const auto* stop = intent.as<RoamIntent::Stop>()) {
    out.push_back(send(Json{{"type", "roamStop"}, {"sequence", stop->sequence}}));
    // The position is stored once, when the planner ends the walk, and not on each Move.
    out.push_back(stepOf(RoamStep::Kind::SaveOrigin));
  }
  return out;
}

std::optional<double> RoamingController::nextWalkStep(const RoamScene& scene) const {
  if (!walkGatesOpen(scene)) return std::nullopt;
  return roamPlanner_->nextStepDue(selectedSurface_);
}

// ---- the floor ----

RoamAnswer RoamingController::anchorToBottom(const RoamScene& scene) {
  RoamAnswer out;
  anchor(scene, out);
  return out;
}

// Moves the cat to the surface with the id "bottom". The panel is hidden before the paw is set and
// shown after, so the jump is not seen; while hidden or suspended it is not shown again. With a
// floor from 100 to 900, a paw at x 950 lands on 900. Without a floor the selection and the
// planner are left alone and only a clamp is asked for.
void RoamingController::anchor(const RoamScene& scene, RoamAnswer& out) {
  const RoamSurface* floor = nullptr;
  for (const auto& surface : roamSurfaces_) {
    if (surface.id == "bottom") {
      floor = &surface;
      break;
    }
  }
  if (!floor) {
    out.push_back(stepOf(RoamStep::Kind::ClampPosition));
    return;
  }
  selectedSurface_ = *floor;
  offEdgeByUser_ = false;
  out.push_back(stepOf(RoamStep::Kind::OrderOut));
  out.push_back(setPaw(Point{clampInto(scene.paw.x, *floor), floor->y}));
  out.push_back(stepOf(RoamStep::Kind::SaveOrigin));
  if (!scene.hidden && !scene.suspended) out.push_back(stepOf(RoamStep::Kind::OrderFront));
  roamPlanner().resume(scene.now);
}

RoamAnswer RoamingController::settleDeferredReanchor(const RoamScene& scene) {
  RoamAnswer out;
  settle(scene, out);
  return out;
}

void RoamingController::settle(const RoamScene& scene, RoamAnswer& out) {
  if (!reanchorAfterStop_) return;
  // Cleared first, so a second call finds nothing to do. That happens when both the page's reply
  // and the delayed settling after a switch-off arrive.
  reanchorAfterStop_ = false;
  deferredReanchorSequence_.reset();
  // Passes false because anchor follows anyway; with true, refresh could anchor by itself or put
  // the move off once more.
  refresh(scene, false, out);
  anchor(scene, out);
}

RoamAnswer RoamingController::snapToSurface(const RoamScene& scene, bool anchorOnMiss) {
  RoamAnswer out;
  refresh(scene, false, out);
  if (auto surface = RoamGeometry::snap(scene.paw, roamSurfaces_, kSnapDistance)) {
    selectedSurface_ = surface;
    offEdgeByUser_ = false;
    out.push_back(setPaw(Point{clampInto(scene.paw.x, *surface), surface->y}));
  } else if (anchorOnMiss) {
    anchor(scene, out);
  } else {
    // From here the planner is ticked without a surface. offEdgeByUser_ tells this state from a
    // surface that vanished, for which refresh sets the flag to false.
    selectedSurface_.reset();
    offEdgeByUser_ = true;
  }
  return out;
}

// ---- commands ----

RoamAnswer RoamingController::toggleRoam(const RoamScene& scene) {
  RoamAnswer out;
  toggle(scene, out);
  return out;
}

void RoamingController::toggle(const RoamScene& scene, RoamAnswer& out) {
  auto& planner = roamPlanner();
  const bool enabled = !planner.enabled();
  // Otherwise switching off and on again before the walk has stopped would let the old request
  // run.
  if (!enabled) pendingRoamNow_ = false;
  planner.setEnabled(enabled, scene.now);
  RoamStep switched = stepOf(RoamStep::Kind::RoamSwitched);
  switched.enabled = enabled;
  out.push_back(switched);
  out.push_back(send(Json{{"type", "roamEnabled"}, {"enabled", enabled}}));
  // Gives a waiting floor move a second way to finish besides the page's reply.
  if (!enabled && reanchorAfterStop_) {
    RoamStep later = stepOf(RoamStep::Kind::SettleLater);
    later.seconds = kSettleAfterSwitchOff;
    out.push_back(later);
  }
}

RoamAnswer RoamingController::roamNow(const RoamScene& scene) {
  RoamAnswer out;
  walkNow(scene, out);
  return out;
}

// Asks the page for a walk instead of starting one. The update lock is tested first, so it opens
// the settings even while roaming is off; the other closed gates drop the request silently. During
// a walk the request is kept as a flag, so asking three times still leads to one extra walk.
void RoamingController::walkNow(const RoamScene& scene, RoamAnswer& out) {
  if (scene.updateLocked) {
    out.push_back(stepOf(RoamStep::Kind::ShowSettingsHome));
    return;
  }
  auto& planner = roamPlanner();
  if (!planner.enabled() || scene.hidden || scene.suspended || scene.nightLocked) return;
  if (planner.activeSequence()) {
    pendingRoamNow_ = true;  // runs once this walk has stopped
    return;
  }
  // Gives the planner a surface to route on by the time the page answers, provided the list has a
  // floor.
  if (!selectedSurface_) anchor(scene, out);
  // The page answers with "roamReady" and `now` true; the planner routes then.
  out.push_back(send(Json{{"type", "roamNowRequest"}}));
}

void RoamingController::interrupt(const RoamScene& scene) {
  pendingRoamNow_ = false;
  roamPlanner().interrupt(scene.now);
}

RoamAnswer RoamingController::pressBegan(const RoamScene& scene) {
  RoamAnswer out;
  // The message is built before interrupt runs, while the planner still reports the walk and its
  // sequence.
  if (auto walk = roamPlanner().activeSequence()) {
    out.push_back(send(Json{{"type", "roamStop"}, {"sequence", *walk}}));
  }
  interrupt(scene);
  return out;
}

// ---- the pet page ----

RoamAnswer RoamingController::pageMessage(const std::string& type, const Json& body, const RoamScene& scene) {
  // A roamAck or roamStopped without a readable sequence is ignored: missing, negative and
  // fractional numbers do not reach the planner.
  RoamAnswer out;
  auto& planner = roamPlanner();
  if (type == "roamAck") {
    if (auto sequence = readSequence(body)) planner.ack(*sequence, scene.now);
  } else if (type == "roamStopped") {
    if (auto sequence = readSequence(body)) stopped(*sequence, scene, out);
  } else if (type == "roamInterrupt") {
    interrupt(scene);
    // An interrupt from the page counts as the end of the walk, so a waiting floor move happens
    // now, with no sequence to compare.
    settle(scene, out);
  } else if (type == "roamReady") {
    if (!scene.hidden && !scene.suspended) {
      planner.resume(scene.now);
      if (readBool(body, "now") == true) planner.forceNow(scene.now);
    }
  } else if (type == "safeEdge") {
    refresh(scene, false, out);
    anchor(scene, out);
  } else if (type == "roamTest") {
    if (scene.selfTest) test(body, scene, out);
  }
  return out;
}

void RoamingController::stopped(uint64_t sequence, const RoamScene& scene, RoamAnswer& out) {
  // A sequence the planner does not accept ends here, so it neither settles the floor move nor
  // uses up a queued walk-now. For an accepted one, settling comes first, so that walkNow finds
  // the cat already on the floor.
  if (!roamPlanner().stopped(sequence, scene.now)) return;
  if (reanchorAfterStop_ && deferredReanchorSequence_ == sequence) settle(scene, out);
  if (pendingRoamNow_) {
    // Cleared before the call because walkNow may set it again.
    pendingRoamNow_ = false;
    walkNow(scene, out);
  }
}

// Runs one self-test command. A branch that falls through ends with SendTestState; an early return
// skips it, so a malformed command gets no reply.
void RoamingController::test(const Json& body, const RoamScene& scene, RoamAnswer& out) {
  auto command = readString(body, "command");
  if (!command) return;
  auto& planner = roamPlanner();
  if (*command == "now") {
    walkNow(scene, out);
  } else if (*command == "toggle") {
    toggle(scene, out);
  } else if (*command == "demo") {
    out.push_back(stepOf(RoamStep::Kind::OpenDemo));
  } else if (*command == "place") {
    auto x = readNumber(body, "x");
    if (!x) return;
    std::optional<double> y = scene.paw.y;
    // A missing or null y keeps the paw's present height, while a y that is not a number refuses
    // the command.
    if (body.contains("y") && !body["y"].is_null()) {
      y = readNumber(body, "y");
      if (!y) return;
    }
    if (std::isfinite(*x)) {
      planner.interrupt(scene.now);
      if (std::isfinite(*y)) out.push_back(setPaw(Point{*x, *y}));
    }
  } else if (*command == "wheelClick") {
    auto x = readNumber(body, "x"), y = readNumber(body, "y");
    auto count = readInteger(body, "count");
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y) || !count || (*count != 1 && *count != 2)) return;
    bool right = false;
    if (body.contains("button")) {
      auto button = readString(body, "button");
      if (!button) return;
      right = *button == "right";
    }
    RoamStep click = stepOf(RoamStep::Kind::Click);
    click.point = Point{*x, *y};
    click.count = static_cast<int>(*count);
    click.enabled = right;
    out.push_back(click);
    return;  // no state afterwards
  } else if (*command == "window") {
    refresh(scene, false, out);
    for (const auto& surface : roamSurfaces_) {
      // rfind from position 0 can only match at the start, which makes this a prefix test. The
      // first window surface in the list is taken.
      if (surface.id.rfind("window:", 0) != 0) continue;
      selectedSurface_ = surface;
      offEdgeByUser_ = false;
      out.push_back(setPaw(Point{clampInto(scene.paw.x, surface), surface.y}));
      planner.resume(scene.now);
      break;
    }
  } else if (*command == "edge") {
    auto direction = readString(body, "direction");
    if (!direction || (*direction != "left" && *direction != "right")) return;
    // During a walk the command changes nothing and only reports the state.
    if (!planner.activeSequence()) {
      refresh(scene, false, out);
      for (const auto& surface : roamSurfaces_) {
        if (surface.id != "bottom") continue;
        const bool left = *direction == "left";
        selectedSurface_ = surface;
        offEdgeByUser_ = false;
        // On a floor from 0 to 1440 this gives x 180 for left and 1260 for right.
        out.push_back(setPaw(Point{left ? surface.minX + kEdgeInset : surface.maxX - kEdgeInset, surface.y}));
        planner.resume(scene.now);
        // The named side preferred, the longest step.
        setTestChoices({left ? 0.0 : 1.0, 1.0});
        // Has to follow the queued choices, which the planner's random source hands out before any
        // real draw.
        planner.forceNow(scene.now);
        break;
      }
    }
  } else if (*command != "snapshot") {
    return;  // unknown: nothing, not even the state
  }
  out.push_back(stepOf(RoamStep::Kind::SendTestState));
}

// Mixes the controller's own state with the scene passed in. The scene must be taken after the
// earlier steps were carried out, or pawX and pawY show the place before the move. With no surface
// selected, surfaceID is an empty string and surfaceY is null.
Json RoamingController::roamTestState(const RoamScene& scene) const {
  const RoamPlanner& planner = *roamPlanner_;
  Json surfaces = Json::array();
  for (const auto& s : roamSurfaces_) surfaces.push_back(Json{{"id", s.id}, {"y", s.y}, {"minX", s.minX}, {"maxX", s.maxX}});
  const Rect& frame = scene.panelFrame;
  return Json{
      {"type", "roamTestState"},
      {"pawX", scene.paw.x},
      {"pawY", scene.paw.y},
      {"moving", planner.moving()},
      {"enabled", planner.enabled()},
      {"hidden", scene.hidden},
      {"suspended", scene.suspended},
      {"expanded", false},
      {"pendingRoamNow", pendingRoamNow_},
      {"surfaceID", selectedSurface_ ? selectedSurface_->id : std::string()},
      {"surfaceY", selectedSurface_ ? Json(selectedSurface_->y) : Json(nullptr)},
      {"sequence", planner.sequence()},
      {"ignoresMouseEvents", scene.ignoresMouseEvents},
      {"subjectRect", rectObject(scene.subjectRect)},
      {"liveSubjectReady", scene.liveSubjectReady},
      {"catRect", rectObject(scene.catRect)},
      {"panelFrame",
       {{"x", frame.origin.x}, {"y", frame.origin.y}, {"width", frame.size.width}, {"height", frame.size.height}}},
      {"availableSurfaces", surfaces},
  };
}

}  // namespace vobbin
