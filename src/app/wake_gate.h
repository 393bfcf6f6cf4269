// A repeating timer that lets the main loop sleep while its steps could
// change nothing. After every step the gate asks its owner; once the answer
// has been "nothing to do" for `settleSteps` steps in a row, it parks (its
// timer stops). A parked gate asks again at every turn of the main loop and
// resumes when the answer turns, at the deadline the owner named, or when a
// source wakes it. A resumed timer keeps its interval and mode; its next
// step comes one interval later, as if it had run all along.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch.h"

namespace vobbin {

class WakeGate {
 public:
  struct Answer {
    bool steps = false;               // a step now could change something
    std::optional<double> deadline;  // else the uptime at which one could, if known
  };
  struct Options {
    double interval = 0;
    platform::TimerMode mode = platform::TimerMode::Default;
    int settleSteps = 1;
    // Asked after every step and at every turn of the loop while parked:
    // cheap, and changes nothing.
    std::function<Answer()> ask;
    platform::Task step;
    // Told when the gate is about to park (true) and when it resumes or
    // stops (false), to arm and disarm its wake source; answering false to
    // a park keeps the steps running (the source is missing). A source that
    // already holds a change may wake the gate from inside the call; the
    // steps then go on.
    std::function<bool(bool parked)> parking;
  };

  WakeGate(platform::MainQueue& queue, Options options);
  ~WakeGate();
  WakeGate(const WakeGate&) = delete;
  WakeGate& operator=(const WakeGate&) = delete;

  void start();
  // For good (shutdown).
  void stop();
  // A source saw a change: steps run (again) for at least `settleSteps`.
  void wake();
  bool parked() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vobbin
