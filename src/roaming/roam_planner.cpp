/*
 * Steps a walk through its phases, with the current one held in phase_ and the caller supplying
 * the time. A wait runs out in tick(), which picks a route and returns Start; ack() then lets
 * later ticks return Move until the target is reached, and the next tick returns Stop. stopped()
 * closes the cycle by drawing a new wait. Calls from the page carry the walk's sequence, so
 * answers to an older walk are ignored. interrupt() and disabling leave the cycle from any phase.
 */
#include "roaming/roam_planner.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vobbin {

namespace {

// A walk's longest step is 0.7 to 2 times this; the shortest room is 0.7 times.
constexpr double kStepUnit = 170;
constexpr double kMinRoom = 0.7 * kStepUnit;  // 118.99999999999999 in doubles
// The page's walk cycle: rightwards and leftwards walks take these, whatever the distance.
constexpr double kRightDuration = 3.25;
constexpr double kLeftDuration = 2.625;
constexpr double kArrived = 0.001;

// Maps a draw to a longest step between 0.7 and 2 units: 1 gives 340, and a non-finite draw counts
// as 0.5.
double stepCap(double r) {
  if (!std::isfinite(r)) return (0.7 + 1.3 * 0.5) * kStepUnit;  // 229.50000000000003
  if (r <= 0) return kMinRoom;
  return (0.7 + 1.3 * std::min(r, 1.0)) * kStepUnit;
}

}  // namespace

// A double holds integers up to 2^53 exactly, so neither the cast nor the scaling rounds.
double roamUniformDraw(std::mt19937_64& engine) {
  constexpr uint64_t kSteps = uint64_t{1} << 53;
  return std::ldexp(static_cast<double>(std::uniform_int_distribution<uint64_t>(0, kSteps)(engine)), -53);
}

double RoamPlanner::randomWait() {
  const double r = random_();
  if (!std::isfinite(r)) return 40;
  if (r <= 0) return 20;
  return 20 + 40 * std::min(r, 1.0);
}

std::optional<RoamPlanner::Route> RoamPlanner::route(double pawX, const RoamSurface& surface) {
  // fmax/fmin: an undefined paw starts at the surface's left end.
  const double start = std::fmin(std::fmax(pawX, surface.minX), surface.maxX);
  // Both draws are made before room is checked, so a route always uses up two values: direction
  // first, then length.
  const double r1 = random_();
  const bool preferLeft = std::isfinite(r1) && (r1 <= 0 || std::min(r1, 1.0) < 0.5);
  const double cap = stepCap(random_());
  const double leftRoom = start - surface.minX, rightRoom = surface.maxX - start;
  // The preferred side gives way when it is too short. On a surface 0..300 with the paw at 100,
  // left has 100 of the 119 needed, so the walk goes right; a cap of 340 is cut to the 200
  // available and the target is 300.
  const bool left = preferLeft ? leftRoom >= kMinRoom : rightRoom < kMinRoom;
  const double room = left ? leftRoom : rightRoom;
  if (!(room >= kMinRoom)) return std::nullopt;
  const double distance = std::min(room, cap);
  return Route{start, left ? start - distance : start + distance, left ? "left" : "right"};
}

RoamIntent RoamPlanner::tick(double now, double pawX, const std::optional<RoamSurface>& surface) {
  if (!enabled_) return {};
  // The whole surface is compared, so a window that moves or is newly covered under the walk ends
  // it.
  auto same = [&](const Walk& walk) { return surface && *surface == walk.surface; };
  auto stop = [&](uint64_t sequence) {
    phase_ = Stopping{sequence};
    return RoamIntent{RoamIntent::Stop{sequence}};
  };

  if (auto* waiting = std::get_if<Waiting>(&phase_)) {
    if (!surface) return {};
    // A new planner has no deadline; its first tick with a surface just draws the wait.
    if (!waiting->deadline) {
      startWaiting(now);
      return {};
    }
    if (now < *waiting->deadline) return {};
    auto way = route(pawX, *surface);
    if (!way) {
      startWaiting(now);
      return {};
    }
    ++sequence_;
    phase_ = Starting{{sequence_, now, way->startX, way->targetX, *surface}};
    return {RoamIntent::Start{sequence_, way->direction, way->targetX}};
  }
  if (auto* starting = std::get_if<Starting>(&phase_)) {
    // Without an acknowledgement, a start made at 10 is stopped at 14.5.
    if (same(*starting) && now - starting->since < kEntranceTimeout) return {};
    return stop(starting->sequence);
  }
  if (auto* walk = std::get_if<Moving>(&phase_)) {
    if (!same(*walk)) return stop(walk->sequence);
    const double duration = walk->targetX >= walk->startX ? kRightDuration : kLeftDuration;
    double e = (now - walk->since) / duration;
    if (!(e > 0)) e = 0;  // also before the acknowledgement, or undefined
    e = std::min(e, 1.0);
    // Eases in and out. From 100 to 300, a quarter of the duration gives 131.25 and half gives
    // 200.
    double x = walk->startX + (walk->targetX - walk->startX) * e * e * (3 - 2 * e);
    // Copied first, because assigning phase_ below destroys the walk this pointer refers to.
    const uint64_t sequence = walk->sequence;
    if (std::fabs(x - walk->targetX) < kArrived) {
      x = walk->targetX;
      phase_ = Arriving{sequence};
    }
    return {RoamIntent::Move{sequence, x}};
  }
  if (auto* arriving = std::get_if<Arriving>(&phase_)) return stop(arriving->sequence);
  return {};
}

void RoamPlanner::ack(uint64_t sequence, double now) {
  auto* starting = std::get_if<Starting>(&phase_);
  if (!starting || starting->sequence != sequence || !(now - starting->since < kEntranceTimeout)) return;
  Walk walk = *starting;
  // Travel time counts from the acknowledgement, so a slow page start does not make the paw jump
  // ahead.
  walk.since = now;
  phase_ = Moving{walk};
}

bool RoamPlanner::stopped(uint64_t sequence, double now) {
  auto* stopping = std::get_if<Stopping>(&phase_);
  if (!stopping || stopping->sequence != sequence) return false;
  startWaiting(now);
  return true;
}

// No Stop intent comes out of this, and activeSequence() is empty afterwards, so a caller that
// needs the cancelled walk's number must read it before.
void RoamPlanner::interrupt(double) {
  ++sequence_;
  phase_ = Interrupted{};
}

// A walk that is starting, moving, arriving or stopping is left alone; a running wait is drawn
// afresh.
void RoamPlanner::resume(double now) {
  if (!enabled_) return;
  if (std::holds_alternative<Waiting>(phase_) || std::holds_alternative<Interrupted>(phase_) ||
      std::holds_alternative<Disabled>(phase_)) {
    startWaiting(now);
  }
}

void RoamPlanner::forceNow(double now) {
  if (!enabled_) return;
  if (auto* waiting = std::get_if<Waiting>(&phase_)) waiting->deadline = now;
}

void RoamPlanner::setEnabled(bool enabled, double now) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled) {
    startWaiting(now);
  } else {
    ++sequence_;
    phase_ = Disabled{};
  }
}

bool RoamPlanner::moving() const {
  return std::holds_alternative<Moving>(phase_) || std::holds_alternative<Arriving>(phase_);
}

std::optional<uint64_t> RoamPlanner::activeSequence() const {
  if (auto* p = std::get_if<Starting>(&phase_)) return p->sequence;
  if (auto* p = std::get_if<Moving>(&phase_)) return p->sequence;
  if (auto* p = std::get_if<Arriving>(&phase_)) return p->sequence;
  if (auto* p = std::get_if<Stopping>(&phase_)) return p->sequence;
  return std::nullopt;
}

std::optional<double> RoamPlanner::nextStepDue(const std::optional<RoamSurface>& surface) const {
  // Minus infinity is before any clock value, so a caller comparing it with now steps immediately.
  constexpr double kAtOnce = -std::numeric_limits<double>::infinity();
  if (!enabled_) return std::nullopt;
  if (auto* waiting = std::get_if<Waiting>(&phase_)) {
    if (!surface) return std::nullopt;
    return waiting->deadline ? *waiting->deadline : kAtOnce;
  }
  if (auto* starting = std::get_if<Starting>(&phase_)) {
    if (!surface || !(*surface == starting->surface)) return kAtOnce;
    return starting->since + kEntranceTimeout;
  }
  if (std::holds_alternative<Moving>(phase_) || std::holds_alternative<Arriving>(phase_)) return kAtOnce;
  return std::nullopt;  // stopping, interrupted, disabled: only the page, a resume or the switch move on
}

}  // namespace vobbin
