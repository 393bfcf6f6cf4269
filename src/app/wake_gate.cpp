/*
 * Runs a step on a repeating timer and drops the timer once enough quiet answers in a row show
 * that steps are not needed. A started gate is either running, with `timer` set, or parked, with a
 * turn check and perhaps a deadline item in its place; park() and resume() move it between the
 * two, and stop() ends both. The state sits in a shared_ptr and the queue's callbacks hold it
 * weakly, so a callback that runs after the gate is gone does nothing.
 */
#include "app/wake_gate.h"

#include <algorithm>
#include <utility>

namespace vobbin {

struct WakeGate::State : std::enable_shared_from_this<State> {
  State(platform::MainQueue& queue, Options options) : queue(queue), options(std::move(options)) {}

  platform::MainQueue& queue;
  Options options;
  std::unique_ptr<platform::Timer> timer;
  std::unique_ptr<platform::Subscription> turnCheck;
  std::shared_ptr<platform::WorkItem> deadlineWake;
  std::optional<double> armedDeadline;
  int quietSteps = 0;
  bool parked = false;
  bool stopped = false;

  // Without an ask callback the answer is to step, so such a gate keeps its timer and does not
  // park.
  Answer ask() const { return options.ask ? options.ask() : Answer{true, std::nullopt}; }

  void run() {
    std::weak_ptr<State> weak = weak_from_this();
    timer = queue.scheduleTimer(options.interval, options.mode, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  void tick() {
    if (stopped || parked) return;
    if (options.step) options.step();
    if (stopped) return;  // the step ended the host
    Answer answer = ask();
    if (answer.steps) {
      quietSteps = 0;
      return;
    }
    // With settleSteps 3, two quiet steps count 1 and 2 and the third parks; one busy answer
    // starts the count again. Values below 1 act as 1.
    if (++quietSteps >= std::max(1, options.settleSteps)) park(answer.deadline);
  }

  void park(std::optional<double> deadline) {
    // The source is armed while `parked` is still false, so a wake() from inside this call clears
    // quietSteps instead of resuming.
    if (options.parking && !options.parking(true)) {
      quietSteps = 0;
      return;
    }
    // A source that already held a change told it while being armed: its
    // wake() counted the quiet steps from nought again.
    if (quietSteps == 0) {
      if (options.parking) options.parking(false);
      return;
    }
    // Asked once more with the source armed: what changed since the last
    // step is seen, and what the answer reads is fresh (so the checks at
    // the turns of the loop can be answered from memory).
    Answer again = ask();
    if (again.steps) {
      if (options.parking) options.parking(false);
      quietSteps = 0;
      return;
    }
    deadline = again.deadline;
    timer.reset();
    parked = true;
    std::weak_ptr<State> weak = weak_from_this();
    // The first callback tests, the second acts. A moved deadline counts as a change too, and is
    // armed anew without resuming.
    turnCheck = queue.addTurnCheck(
        [weak] {
          auto self = weak.lock();
          if (!self || !self->parked) return false;
          Answer answer = self->ask();
          return answer.steps || answer.deadline != self->armedDeadline;
        },
        [weak] {
          auto self = weak.lock();
          if (!self || !self->parked) return;
          Answer answer = self->ask();
          if (answer.steps) {
            self->resume();
          } else {
            self->armDeadline(answer.deadline);
          }
        });
    armDeadline(deadline);
  }

  // A deadline of 12.5 at uptime 10.0 waits 2.5 s; one already past waits 0.
  void armDeadline(std::optional<double> deadline) {
    if (deadlineWake) deadlineWake->cancel();
    deadlineWake.reset();
    armedDeadline = deadline;
    if (!deadline) return;
    std::weak_ptr<State> weak = weak_from_this();
    deadlineWake = queue.postAfter(std::max(0.0, *deadline - queue.uptime()), [weak] {
      if (auto self = weak.lock()) self->resume();
    });
  }

  void unpark() {
    parked = false;
    quietSteps = 0;
    turnCheck.reset();
    if (deadlineWake) deadlineWake->cancel();
    deadlineWake.reset();
    armedDeadline.reset();
    if (options.parking) options.parking(false);
  }

  // Wake, turn check and deadline can all lead here; the `parked` test lets the first through, so
  // a second timer is not made.
  void resume() {
    if (stopped || !parked) return;
    unpark();
    run();
  }
};

WakeGate::WakeGate(platform::MainQueue& queue, Options options)
    : state_(std::make_shared<State>(queue, std::move(options))) {}

WakeGate::~WakeGate() { stop(); }

void WakeGate::start() {
  if (state_->stopped || state_->timer || state_->parked) return;
  state_->run();
}

void WakeGate::stop() {
  if (state_->stopped) return;
  // Set first, so that start() and resume() refuse from here on and a tick whose step called
  // stop() returns early.
  state_->stopped = true;
  if (state_->parked) state_->unpark();
  if (state_->timer) state_->timer->invalidate();
  state_->timer.reset();
}

void WakeGate::wake() {
  if (state_->parked) {
    state_->resume();
  } else {
    state_->quietSteps = 0;
  }
}

bool WakeGate::parked() const { return state_->parked; }

}  // namespace vobbin
