// The walk planner's roaming switch and the queries the host reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace vobbin {

class RoamPlanner {
 public:
  // `random` hands out values in [0, 1].
  explicit RoamPlanner(std::function<double()> random) : random_(std::move(random)) {}

  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled, double /*now*/) { enabled_ = enabled; }
  // Cancels whatever walk is going on.
  void interrupt(double /*now*/) { activeSequence_.reset(); }
  // The sequence of the walk under way, if any.
  std::optional<uint64_t> activeSequence() const { return activeSequence_; }
  uint64_t sequence() const { return sequence_; }

 private:
  std::function<double()> random_;
  bool enabled_ = true;
  uint64_t sequence_ = 0;
  std::optional<uint64_t> activeSequence_;
};

}  // namespace vobbin
