/*
 * Drives RoamPlanner through whole walks without a real clock or real chance. Time, paw position
 * and surface are passed in, and tick answers with one RoamIntent. A walk goes from waiting to a
 * start intent, needs ack before it moves, ends with a stop intent, and stays active until stopped
 * reports it, which begins the next wait. A wait takes one random draw and a route two, all
 * scripted, so a draw too many fails the test. Sequence numbers tie reports to their walk, and
 * interrupting or switching off makes the old number stale.
 */
#include "roaming/roam_planner.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <ostream>

namespace vobbin {

// googletest prints mismatched intents with this, so it stays in the namespace of RoamIntent. What
// is not a start, a move or a stop prints as idle.
void PrintTo(const RoamIntent& intent, std::ostream* os) {
  if (auto* s = intent.as<RoamIntent::Start>()) *os << "start(" << s->sequence << ", " << s->direction << ", " << s->targetX << ")";
  else if (auto* m = intent.as<RoamIntent::Move>()) *os << "move(" << m->sequence << ", " << m->x << ")";
  else if (auto* t = intent.as<RoamIntent::Stop>()) *os << "stop(" << t->sequence << ")";
  else *os << "idle";
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Kept as a product because 0.7 * 170 is slightly less than 119 in floating point, and the
// planner's results are compared exactly.
constexpr double kLeastRoom = 0.7 * 170;

// A default intent means that there is nothing to do in this step.
const RoamIntent kIdle{};
RoamIntent start(uint64_t sequence, const char* direction, double targetX) {
  return {RoamIntent::Start{sequence, direction, targetX}};
}
RoamIntent move(uint64_t sequence, double x) { return {RoamIntent::Move{sequence, x}}; }
RoamIntent stop(uint64_t sequence) { return {RoamIntent::Stop{sequence}}; }

// From 500 there is room for the longest step, 340 points, on both sides.
const RoamSurface kWide{"window:1", 500, 0, 1000};
const std::optional<RoamSurface> kNone;

// A planner whose every draw must be scripted; an unscripted one fails the test.
struct ScriptedPlanner {
  // The planner's lambda shares this queue, so values can be added after the planner is built. It
  // must be declared before planner, because members are initialised in that order and the lambda
  // copies the pointer.
  std::shared_ptr<std::deque<double>> draws = std::make_shared<std::deque<double>>();
  RoamPlanner planner{[d = draws] {
    if (d->empty()) {
      ADD_FAILURE() << "unscripted draw";
      // Returning a value after the failure avoids reading from an empty deque, which would be
      // undefined.
      return 0.5;
    }
    double v = d->front();
    d->pop_front();
    return v;
  }};

  // Values are appended, so any left over from before are drawn first.
  void script(std::initializer_list<double> values) { draws->insert(draws->end(), values); }
  // Sets the first wait to 20 s at t = 0, then routes at t = 20 with r1, r2.
  RoamIntent begin(double pawX, double r1, double r2, const RoamSurface& surface = kWide) {
    script({0});
    EXPECT_EQ(planner.tick(0, pawX, surface), kIdle);
    script({r1, r2});
    return planner.tick(20, pawX, surface);
  }
  // A walk from 500 on the wide surface, acknowledged at t = 21.
  void walking(double r1 = 1, double r2 = 1) {
    // A failing ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_NE(begin(500, r1, r2).as<RoamIntent::Start>(), nullptr);
    planner.ack(1, 21);
    ASSERT_TRUE(planner.moving());
  }
};

TEST(RoamPlanner, FirstStepWithASurfaceOnlySetsTheRandomWait) {
  // The wait is 20 s plus 40 s times the draw, with the draw limited to 0 to 1: 0.25 gives 30 s
  // and 7 gives 60 s. A draw that is not finite counts as 0.5 and gives 40 s, even minus infinity.
  const struct {
    double draw, wait;
  } cases[] = {{kNaN, 40}, {kInf, 40}, {-kInf, 40}, {-1, 20}, {0, 20}, {0.25, 30}, {1, 60}, {7, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    ScriptedPlanner p;
    // Nothing is scripted yet, so drawing a wait without a surface would fail here.
    EXPECT_EQ(p.planner.tick(100, 500, kNone), kIdle);  // no surface: no wait yet
    p.script({c.draw});
    EXPECT_EQ(p.planner.tick(100, 500, kWide), kIdle);
    // The deadline itself already counts: a millisecond earlier the planner is idle, and exactly
    // on time it routes.
    EXPECT_EQ(p.planner.tick(100 + c.wait - 0.001, 500, kWide), kIdle);
    p.script({1, 1});
    EXPECT_EQ(p.planner.tick(100 + c.wait, 500, kWide), start(1, "right", 840));
    EXPECT_EQ(p.planner.activeSequence(), 1u);
    EXPECT_TRUE(p.draws->empty());
  }
}

TEST(RoamPlanner, APassedDeadlineWaitsForASurface) {
  ScriptedPlanner p;
  p.script({0});
  p.planner.tick(0, 500, kWide);
  // The wait ended at 20, but there is nothing to walk on. The passed deadline is kept, so the
  // surface seen at 31 brings a route at once and not another wait.
  EXPECT_EQ(p.planner.tick(30, 500, kNone), kIdle);
  p.script({0, 1});
  EXPECT_EQ(p.planner.tick(31, 500, kWide), start(1, "left", 160));
}

TEST(RoamPlanner, Routes) {
  const RoamSurface s300{"window:3", 400, 100, 400};
  const RoamSurface narrow{"window:4", 400, 100, 100 + 118.9};
  const RoamSurface least{"window:5", 400, 0, kLeastRoom};
  // r1 below 0.5 prefers left, otherwise right; one that is not finite counts as 0.5, so minus
  // infinity goes right while -2 goes left. r2 gives a step of about 119 + 221 * r2, so 0.5 means
  // 229.5, and the step may not pass the surface's end. A side with less than kLeastRoom is given
  // up for the other: from 100 there are only 100 points on the left, so the walk goes right to
  // 440.
  const struct {
    const char* name;
    double pawX;
    RoamSurface surface;
    double r1, r2;
    RoamIntent expected;
  } cases[] = {
      {"at minX, right preferred: the whole room", 100, s300, 1, 1, start(1, "right", 400)},
      {"at minX, left preferred: no room on the left", 100, s300, 0, 1, start(1, "right", 400)},
      {"narrower than the least room, left preferred", 100, narrow, 0, 1, kIdle},
      {"narrower than the least room, right preferred", 100, narrow, 1, 1, kIdle},
      {"exactly the least room", 0, least, 1, 1, start(1, "right", kLeastRoom)},
      {"1.0 and 1.0: right, 340 points", 500, kWide, 1, 1, start(1, "right", 840)},
      {"0.0 and 1.0: left, 340 points", 500, kWide, 0, 1, start(1, "left", 160)},
      {"0.5 prefers right", 500, kWide, 0.5, 1, start(1, "right", 840)},
      {"just under 0.5 prefers left", 500, kWide, 0.4999, 1, start(1, "left", 160)},
      {"above 1 prefers right", 500, kWide, 3, 1, start(1, "right", 840)},
      {"negative prefers left", 500, kWide, -2, 1, start(1, "left", 160)},
      {"undefined prefers right", 500, kWide, kNaN, 1, start(1, "right", 840)},
      {"minus infinity prefers right", 500, kWide, -kInf, 1, start(1, "right", 840)},
      {"r2 0: the least step", 500, kWide, 1, 0, start(1, "right", 500 + 118.99999999999999)},
      {"r2 negative: the least step", 500, kWide, 1, -3, start(1, "right", 500 + 118.99999999999999)},
      {"r2 0.5: the middle step", 500, kWide, 1, 0.5, start(1, "right", 500 + 229.50000000000003)},
      {"r2 undefined: the middle step", 500, kWide, 1, kNaN, start(1, "right", 500 + 229.50000000000003)},
      {"r2 above 1: the longest step", 500, kWide, 1, 9, start(1, "right", 840)},
      {"left preferred, too little room there: right", 100, kWide, 0, 1, start(1, "right", 440)},
      {"right preferred, too little room there: left", 900, kWide, 1, 1, start(1, "left", 560)},
      {"a paw beyond the surface starts at its end", 5000, kWide, 1, 1, start(1, "left", 660)},
      {"an undefined paw starts at minX", kNaN, kWide, 0, 1, start(1, "right", 340)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlanner p;
    p.script({0});
    p.planner.tick(0, c.pawX, c.surface);
    p.script({c.r1, c.r2});
    if (c.expected == kIdle) p.script({1});  // no route: a new wait, of 60 s
    EXPECT_EQ(p.planner.tick(20, c.pawX, c.surface), c.expected);
    EXPECT_TRUE(p.draws->empty());
    if (c.expected == kIdle) {
      EXPECT_EQ(p.planner.activeSequence(), std::nullopt);
      // The failed route at 20 drew a wait of 60 s, so the next attempt is due at 80.
      EXPECT_EQ(p.planner.tick(79.9, c.pawX, c.surface), kIdle);
      // A route that fails uses up no sequence number.
      EXPECT_EQ(p.planner.sequence(), 0u);
    }
  }
}

TEST(RoamPlanner, WalksEaseForAFixedTimeAndEndExactlyOnTarget) {
  // The duration depends on the direction and not on the distance: 340 and 119 points to the right
  // both take 3.25 s.
  const struct {
    const char* name;
    double r1, r2, duration;
  } cases[] = {
      {"right, 340 points", 1, 1, 3.25},
      {"right, 119 points", 1, 0, 3.25},
      {"left, 340 points", 0, 1, 2.625},
      {"left, 119 points", 0, 0, 2.625},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlanner p;
    auto begun = p.begin(500, c.r1, c.r2);
    const double target = begun.as<RoamIntent::Start>()->targetX;
    EXPECT_EQ(p.planner.tick(20.5, 500, kWide), kIdle);  // not acknowledged yet
    p.planner.ack(1, 21);
    // Time before the acknowledgement counts as zero progress, so the walk does not begin behind
    // its starting point.
    EXPECT_EQ(p.planner.tick(20.9, 500, kWide), move(1, 500));  // a clock behind the acknowledgement
    EXPECT_EQ(p.planner.tick(21, 500, kWide), move(1, 500));
    // The easing is symmetric: half the time is half the way. For 340 points to the right that is
    // x = 670 at 22.625.
    EXPECT_EQ(p.planner.tick(21 + c.duration / 2, 500, kWide), move(1, 500 + (target - 500) * 0.5));
    auto nearly = p.planner.tick(21 + c.duration - 0.01, 500, kWide);
    ASSERT_NE(nearly.as<RoamIntent::Move>(), nullptr);
    // Ten milliseconds before the end the walk is still more than the arrival tolerance away, so
    // it may not jump to the target yet.
    EXPECT_GT(std::abs(nearly.as<RoamIntent::Move>()->x - target), 0.001);
    // Within a thousandth of a point it arrives, exactly on target.
    EXPECT_EQ(p.planner.tick(21 + c.duration - 0.001, 500, kWide), move(1, target));
    EXPECT_TRUE(p.planner.moving());
    // Arriving and stopping are two steps: the final position is sent first, and the stop only
    // comes with a later tick.
    EXPECT_EQ(p.planner.tick(21 + c.duration + 0.02, target, kWide), stop(1));
    EXPECT_FALSE(p.planner.moving());
    // The number stays active while stopping, so that the report stopped(1, ...) still finds its
    // walk.
    EXPECT_EQ(p.planner.activeSequence(), 1u);
    EXPECT_EQ(p.planner.tick(30, target, kWide), kIdle);  // stopping until the page says so
    p.script({0});
    // The report starts the next wait from its own time: a draw of 0 at 30 makes the walk due at
    // 50.
    EXPECT_TRUE(p.planner.stopped(1, 30));
    EXPECT_EQ(p.planner.activeSequence(), std::nullopt);
    EXPECT_EQ(p.planner.tick(49.9, target, kWide), kIdle);
    p.script({1, 1});
    auto next = p.planner.tick(50, target, kWide);
    ASSERT_NE(next.as<RoamIntent::Start>(), nullptr);
    EXPECT_EQ(next.as<RoamIntent::Start>()->sequence, 2u);
  }
}

TEST(RoamPlanner, TheEntranceTimesOutAfterFourAndAHalfSeconds) {
  // The limit is exclusive: the start came at 20, so an acknowledgement at 24.4999 counts and one
  // at 24.5 does not.
  const struct {
    const char* name;
    double ackAt;  // seconds after the start; none when negative
    uint64_t ackSequence;
    RoamIntent next;  // the step at 4.6 s
  } cases[] = {
      {"acknowledged in time", 4.4999, 1, move(1, 500)},
      {"acknowledged at 4.5 s: too late", 4.5, 1, stop(1)},
      {"another walk acknowledged", 1, 7, stop(1)},
      {"never acknowledged", -1, 1, stop(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlanner p;
    p.begin(500, 1, 1);
    EXPECT_EQ(p.planner.tick(20 + 4.4999, 500, kWide), kIdle);
    // In the row for the other walk this time lies before the last tick. The acknowledgement is
    // refused there for its number, not for being late.
    if (c.ackAt >= 0) p.planner.ack(c.ackSequence, 20 + c.ackAt);
    auto next = p.planner.tick(20 + 4.6, 500, kWide);
    // At 4.6 s the accepted walk has already moved a little. x is reset for the comparison, while
    // the sequence number is still checked.
    if (auto* m = next.as<RoamIntent::Move>()) next = move(m->sequence, 500);  // only the case matters
    EXPECT_EQ(next, c.next);
  }
}

TEST(RoamPlanner, ALostOrChangedSurfaceStopsTheWalk) {
  // The id stays the same and only the height changes, so comparing ids would miss that the line
  // has moved away under the pet.
  RoamSurface moved = kWide;
  moved.y += 1;
  RoamSurface copy = kWide;
  const struct {
    const char* name;
    bool acknowledged;
    std::optional<RoamSurface> surface;
    RoamIntent expected;
  } cases[] = {
      {"starting, an equal surface", false, copy, kIdle},
      {"starting, no surface", false, kNone, stop(1)},
      {"starting, the surface moved a point", false, moved, stop(1)},
      {"moving, an equal surface", true, copy, move(1, 500)},
      {"moving, no surface", true, kNone, stop(1)},
      {"moving, the surface moved a point", true, moved, stop(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlanner p;
    p.begin(500, 1, 1);
    if (c.acknowledged) p.planner.ack(1, 21);
    // The tick has the time of the acknowledgement, so a walk that goes on is still at 500.
    EXPECT_EQ(p.planner.tick(21, 500, c.surface), c.expected);
  }
}

TEST(RoamPlanner, InterruptionsOutdateTheWalkUntilResumed) {
  ScriptedPlanner p;
  p.walking();
  p.planner.interrupt(22);
  // The interruption itself takes number 2. Reports about walk 1 now match nothing, and the next
  // walk gets 3.
  EXPECT_EQ(p.planner.sequence(), 2u);
  EXPECT_EQ(p.planner.activeSequence(), std::nullopt);
  EXPECT_FALSE(p.planner.stopped(1, 22));
  p.planner.forceNow(22);  // not waiting: nothing
  // After an interruption no time brings a walk; only resume sets a new deadline.
  EXPECT_EQ(p.planner.tick(100, 500, kWide), kIdle);
  p.script({0});
  p.planner.resume(100);
  EXPECT_EQ(p.planner.tick(119.9, 500, kWide), kIdle);
  p.script({1, 1});
  EXPECT_EQ(p.planner.tick(120, 500, kWide), start(3, "right", 840));
  // A late report of the old walk matches nothing.
  p.planner.ack(1, 121);
  // Walk 3 is waiting for its own acknowledgement, and the late one for walk 1 must not set it
  // moving.
  EXPECT_FALSE(p.planner.moving());
}

TEST(RoamPlanner, OnlyTheMatchingStopReportEndsStopping) {
  ScriptedPlanner p;
  p.walking();
  EXPECT_EQ(p.planner.tick(30, 500, kNone), stop(1));
  EXPECT_FALSE(p.planner.stopped(2, 30));
  // The surface is back, but a stop that was sent is not taken back: the planner waits for the
  // report.
  EXPECT_EQ(p.planner.tick(31, 500, kWide), kIdle);
  // No draw is scripted here, so a resume that set a wait while stopping would fail the test.
  p.planner.resume(31);  // not waiting: nothing
  p.planner.forceNow(31);
  EXPECT_EQ(p.planner.activeSequence(), 1u);
  p.script({0});
  EXPECT_TRUE(p.planner.stopped(1, 32));
  // The first report ended the walk, so repeating it matches nothing and draws no second wait.
  EXPECT_FALSE(p.planner.stopped(1, 32));
}

TEST(RoamPlanner, ForceNowRoutesAWaitingPlannerAtOnce) {
  // Without a deadline forceNow also replaces the first wait, so only the two draws of the route
  // are used. With one, it overrides the 60 s that are still running.
  for (bool withDeadline : {false, true}) {
    SCOPED_TRACE(withDeadline);
    ScriptedPlanner p;
    if (withDeadline) {
      p.script({1});
      p.planner.tick(0, 500, kWide);  // 60 s wait
    }
    p.planner.forceNow(5);
    p.script({1, 1});
    EXPECT_EQ(p.planner.tick(5, 500, kWide), start(1, "right", 840));
    // Starting and moving ignore it.
    p.planner.forceNow(6);
    EXPECT_EQ(p.planner.tick(6, 500, kWide), kIdle);
    p.planner.ack(1, 6);
    p.planner.forceNow(7);
    EXPECT_NE(p.planner.tick(7, 500, kWide).as<RoamIntent::Move>(), nullptr);
    EXPECT_TRUE(p.draws->empty());
  }
}

TEST(RoamPlanner, ResumeReplacesAPendingWait) {
  ScriptedPlanner p;
  p.script({1});
  p.planner.tick(0, 500, kWide);  // would walk at 60
  p.script({0});
  // The new deadline is 10 + 20 = 30 and replaces the old one at 60; the two waits are not added.
  p.planner.resume(10);  // now at 30
  p.script({1, 1});
  EXPECT_EQ(p.planner.tick(30, 500, kWide), start(1, "right", 840));
}

TEST(RoamPlanner, TheSwitch) {
  ScriptedPlanner p;
  p.walking();
  p.planner.setEnabled(true, 22);  // already on: the walk goes on
  EXPECT_EQ(p.planner.sequence(), 1u);
  EXPECT_TRUE(p.planner.moving());

  p.planner.setEnabled(false, 22);
  EXPECT_FALSE(p.planner.enabled());
  // Switching off an active planner takes a number, just as an interruption does, which makes
  // reports of walk 1 stale.
  EXPECT_EQ(p.planner.sequence(), 2u);
  EXPECT_EQ(p.planner.activeSequence(), std::nullopt);
  EXPECT_EQ(p.planner.tick(100, 500, kWide), kIdle);
  p.planner.resume(100);  // off: nothing, and no draw
  p.planner.forceNow(100);
  p.planner.setEnabled(false, 100);
  // Switching off twice changes nothing more, so the number stays at 2.
  EXPECT_EQ(p.planner.sequence(), 2u);
  p.planner.interrupt(100);  // also while off
  // An interruption counts even while off. This is why the walk after switching on again has
  // number 4.
  EXPECT_EQ(p.planner.sequence(), 3u);
  EXPECT_EQ(p.planner.tick(100, 500, kWide), kIdle);

  p.script({0});
  // Switching on begins a fresh wait from 200, and a draw of 0 makes it 20 s.
  p.planner.setEnabled(true, 200);
  EXPECT_TRUE(p.planner.enabled());
  EXPECT_EQ(p.planner.tick(219.9, 500, kWide), kIdle);
  p.script({1, 1});
  EXPECT_EQ(p.planner.tick(220, 500, kWide), start(4, "right", 840));
}

// Holds just the list that makeRoamRandom reaches through a member pointer.
struct Owner {
  std::vector<double> testRoamChoices;
};

TEST(RoamRandom, ScriptedChoicesFirstThenUniformDraws) {
  auto owner = std::make_shared<Owner>();
  owner->testRoamChoices = {0.0, 7.5, 1.0};
  // The weak pointer does not keep the owner alive, so the generator has to check on each draw
  // whether its list still exists.
  auto random = makeRoamRandom(std::weak_ptr<Owner>(owner), &Owner::testRoamChoices, 1);
  EXPECT_EQ(random(), 0.0);
  // A scripted value is passed on as it is, even outside 0 to 1; limiting it is left to the
  // planner.
  EXPECT_EQ(random(), 7.5);
  EXPECT_EQ(random(), 1.0);
  // Draws take the values out of the owner's own list, so a later refill counts again.
  EXPECT_TRUE(owner->testRoamChoices.empty());
  for (int i = 0; i < 1000; ++i) {
    double r = random();
    // Fatal, so that a broken generator reports once and not up to a thousand times.
    ASSERT_TRUE(r >= 0 && r <= 1) << r;
  }
  owner->testRoamChoices = {5.0};
  // This was the only shared pointer, so the owner dies with its unused 5.0. If the generator
  // still returned that value, the range check below would fail.
  owner.reset();  // gone: its choices no longer count
  double r = random();
  EXPECT_TRUE(r >= 0 && r <= 1) << r;
}

}  // namespace
}  // namespace vobbin
