// The gated timer on the fake main queue: when it steps, parks and resumes.
#include <gmock/gmock.h>

#include <cmath>

#include "app/wake_gate.h"
#include "platform/fake/fake_dispatch.h"

namespace vobbin {
namespace {

using platform::TimerMode;
constexpr double kStep = 1.0 / 60;

// An owner whose answer the test sets, and a record of the steps.
struct GateRig {
  platform::fake::FakeMainQueue queue;
  bool needed = false;
  std::optional<double> deadline;
  bool sourceAvailable = true;
  bool watching = false;
  std::vector<double> steps;  // uptimes
  std::function<void()> onStep;
  int changesHeldByTheSource = 0;  // told as the source is armed, one per park
  std::unique_ptr<WakeGate> gate;

  explicit GateRig(int settle = 1, TimerMode mode = TimerMode::Default) {
    gate = std::make_unique<WakeGate>(
        queue, WakeGate::Options{kStep, mode, settle, [this] { return WakeGate::Answer{needed, deadline}; },
                                 [this] {
                                   steps.push_back(queue.uptime());
                                   if (onStep) onStep();
                                 },
                                 [this](bool parked) {
                                   watching = parked && sourceAvailable;
                                   if (watching && changesHeldByTheSource > 0) {
                                     --changesHeldByTheSource;
                                     gate->wake();
                                   }
                                   return sourceAvailable;
                                 }});
    gate->start();
  }
  size_t stepsDuring(double seconds) {
    size_t before = steps.size();
    queue.advance(seconds);
    return steps.size() - before;
  }
};

TEST(WakeGate, StepsWhileNeededAndParksAfterTheQuietSteps) {
  GateRig rig(8);
  rig.needed = true;
  EXPECT_EQ(rig.stepsDuring(1.0 + kStep / 2), 60u);
  for (size_t i = 1; i < rig.steps.size(); ++i) EXPECT_NEAR(rig.steps[i] - rig.steps[i - 1], kStep, 1e-9);

  rig.needed = false;
  EXPECT_EQ(rig.stepsDuring(8 * kStep), 8u) << "eight quiet steps before it parks";
  EXPECT_TRUE(rig.gate->parked());
  EXPECT_TRUE(rig.watching);
  EXPECT_EQ(rig.queue.liveTimers(), 0u) << "the loop has nothing to wake for";
  EXPECT_EQ(rig.stepsDuring(600), 0u);
}

TEST(WakeGate, ResumesWhenTheAnswerTurnsAtTheSameInterval) {
  GateRig rig;
  rig.queue.advance(kStep * 1.5);
  ASSERT_TRUE(rig.gate->parked());
  rig.queue.advance(10);

  // Something the owner reads changed (a page message, a menu action).
  rig.queue.post([&] { rig.needed = true; });
  rig.queue.runUntilIdle();
  EXPECT_FALSE(rig.gate->parked()) << "asked again before the loop sleeps";
  EXPECT_FALSE(rig.watching);
  double resumedAt = rig.queue.uptime();
  EXPECT_EQ(rig.stepsDuring(0.5 + kStep / 2), 30u);
  EXPECT_NEAR(rig.steps[1] - resumedAt, kStep, 1e-9) << "the first step one interval after the change";
  EXPECT_NEAR(rig.steps.back() - rig.steps[1], 29 * kStep, 1e-9);
}

TEST(WakeGate, ASourceWakesItForTheQuietStepsEvenWhenTheOwnerSeesNothing) {
  GateRig rig(8);
  rig.queue.advance(1);
  ASSERT_TRUE(rig.gate->parked());
  rig.gate->wake();
  EXPECT_EQ(rig.stepsDuring(1), 8u);
  EXPECT_TRUE(rig.gate->parked());
  // A wake while running counts as activity: eight more quiet steps.
  rig.gate->wake();
  rig.queue.advance(4 * kStep);
  rig.gate->wake();
  EXPECT_EQ(rig.stepsDuring(1), 8u);
}

TEST(WakeGate, AChangeTheSourceTellsAsItIsArmedIsNotLost) {
  // The window list saw a change while reading and tells it to the observer
  // being set: the steps go on instead of sleeping on it.
  GateRig rig(3);
  rig.changesHeldByTheSource = 2;
  EXPECT_EQ(rig.stepsDuring(9 * kStep + kStep / 2), 9u) << "three quiet steps after each change told";
  EXPECT_TRUE(rig.gate->parked());
  EXPECT_TRUE(rig.watching);
  EXPECT_EQ(rig.stepsDuring(10), 0u);
}

TEST(WakeGate, SleepsUntilTheOwnersDeadline) {
  GateRig rig;
  // Like a walk planner: the step that reaches the deadline acts on it.
  rig.onStep = [&] {
    if (rig.deadline && rig.queue.uptime() >= *rig.deadline) rig.deadline.reset();
  };
  rig.deadline = rig.queue.uptime() + 5;
  rig.queue.advance(kStep * 1.5);
  ASSERT_TRUE(rig.gate->parked());
  EXPECT_EQ(rig.stepsDuring(4.9), 0u);
  EXPECT_EQ(rig.stepsDuring(0.2), 1u) << "one step at the deadline, then asleep again";

  // A deadline that moves while asleep (the walk switch, a new wait) is followed.
  rig.deadline = rig.queue.uptime() + 100;
  rig.queue.advance(1);
  rig.queue.post([&] { rig.deadline = rig.queue.uptime() + 2; });
  EXPECT_EQ(rig.stepsDuring(1.9), 0u);
  EXPECT_EQ(rig.stepsDuring(0.2), 1u);
  rig.deadline.reset();
  EXPECT_EQ(rig.stepsDuring(200), 0u);
}

TEST(WakeGate, WithoutAWakeSourceItNeverParks) {
  GateRig rig;
  rig.sourceAvailable = false;
  EXPECT_EQ(rig.stepsDuring(2 + kStep / 2), 120u);
  EXPECT_FALSE(rig.gate->parked());
}

TEST(WakeGate, KeepsItsTimerModeAfterResuming) {
  GateRig rig(1, TimerMode::Default);
  rig.queue.advance(1);
  ASSERT_TRUE(rig.gate->parked());
  rig.needed = true;
  rig.queue.setMenuTracking(true);
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.stepsDuring(1), 0u) << "a default-mode timer pauses while a menu is tracked";
  rig.queue.setMenuTracking(false);
  EXPECT_EQ(rig.stepsDuring(0.5 + kStep / 2), 30u);
}

TEST(WakeGate, AStepThatStopsTheGateIsItsLast) {
  GateRig rig;
  rig.needed = true;
  rig.onStep = [&] { rig.gate->stop(); };
  EXPECT_EQ(rig.stepsDuring(1), 1u);
  rig.gate->wake();
  EXPECT_EQ(rig.stepsDuring(1), 0u);
  EXPECT_EQ(rig.queue.liveTimers(), 0u);

  GateRig parked;
  parked.queue.advance(1);
  ASSERT_TRUE(parked.watching);
  parked.gate->stop();
  EXPECT_FALSE(parked.watching) << "stopping disarms the wake source";
  parked.needed = true;
  EXPECT_EQ(parked.stepsDuring(1), 0u);
}

}  // namespace
}  // namespace vobbin
