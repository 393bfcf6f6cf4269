// The walk planner: when the pet walks, where to, and where its paw is at
// every moment of a walk. A timed state machine stepped by the caller with a
// monotonic clock in seconds (the uptime); it never reads a clock itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "roaming/roam_geometry.h"

namespace vobbin {

// What one step asks the caller to do.
struct RoamIntent {
  // A walk begins; the page plays its start.
  struct Start {
    uint64_t sequence = 0;
    std::string direction;  // "left" or "right"
    double targetX = 0;
    bool operator==(const Start&) const = default;
  };
  // Put the paw at x on the current surface.
  struct Move {
    uint64_t sequence = 0;
    double x = 0;
    bool operator==(const Move&) const = default;
  };
  // The walk ends or is cancelled; the page stops it.
  struct Stop {
    uint64_t sequence = 0;
    bool operator==(const Stop&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };

  std::variant<Idle, Start, Move, Stop> value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  bool operator==(const RoamIntent&) const = default;
};

class RoamPlanner {
 public:
  // Seconds the page has to acknowledge a start.
  static constexpr double kEntranceTimeout = 4.5;

  // `random` is meant to hand out values in [0, 1]; any value is tolerated.
  explicit RoamPlanner(std::function<double()> random) : random_(std::move(random)) {}

  RoamIntent tick(double now, double pawX, const std::optional<RoamSurface>& surface);
  // The page has begun walk `sequence`.
  void ack(uint64_t sequence, double now);
  // The page has finished stopping walk `sequence`; true when that ended the current walk.
  bool stopped(uint64_t sequence, double now);
  // Cancels whatever is going on (pointer press, hide, suspend, screen change).
  void interrupt(double now);
  // Leaves an interruption, or restarts the wait.
  void resume(double now);
  // A waiting planner walks on its next step with a surface.
  void forceNow(double now);
  void setEnabled(bool enabled, double now);

  bool enabled() const { return enabled_; }
  uint64_t sequence() const { return sequence_; }
  // True while the paw moves along a walk.
  bool moving() const;
  // The sequence of the walk under way, if any.
  std::optional<uint64_t> activeSequence() const;
  // The earliest time at which a step on `surface` can change anything (a
  // time at or before now: the next step); none while only another call can.
  std::optional<double> nextStepDue(const std::optional<RoamSurface>& surface) const;

 private:
  struct Waiting {
    std::optional<double> deadline;
  };
  struct Walk {
    uint64_t sequence = 0;
    double since = 0;  // the start, then the acknowledgement
    double startX = 0;
    double targetX = 0;
    RoamSurface surface;
  };
  struct Starting : Walk {};
  struct Moving : Walk {};
  struct Arriving {
    uint64_t sequence = 0;
  };
  struct Stopping {
    uint64_t sequence = 0;
  };
  struct Interrupted {};
  struct Disabled {};
  using Phase = std::variant<Waiting, Starting, Moving, Arriving, Stopping, Interrupted, Disabled>;

  struct Route {
    double startX, targetX;
    const char* direction;
  };

  double randomWait();
  std::optional<Route> route(double pawX, const RoamSurface& surface);
  void startWaiting(double now) { phase_ = Waiting{now + randomWait()}; }

  std::function<double()> random_;
  Phase phase_ = Waiting{};
  uint64_t sequence_ = 0;
  bool enabled_ = true;
};

// Uniform over [0, 1] with both ends possible: k / 2^53 for k uniform in 0 ... 2^53.
double roamUniformDraw(std::mt19937_64& engine);

// The planner's random source: the owner's scripted `choices` first, first in,
// first out, then uniform draws. The owner is held weakly; once it is gone the
// source only draws.
template <class Owner>
std::function<double()> makeRoamRandom(std::weak_ptr<Owner> owner, std::vector<double> Owner::*choices,
                                       uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [owner = std::move(owner), choices, engine]() -> double {
    if (auto self = owner.lock()) {
      auto& list = (*self).*choices;
      if (!list.empty()) {
        double value = list.front();
        list.erase(list.begin());
        return value;
      }
    }
    return roamUniformDraw(*engine);
  };
}

}  // namespace vobbin
