/*
 * Drives a RoamingController through window snapshots, timed steps, page messages and user
 * actions, and checks the list of steps it answers with. The Desk fixture holds the scene and acts
 * as host: it advances the clock and copies SetPaw back into the scene, so the next call sees
 * where the pet went. A walk runs as a handshake: a step sends roamStart, the page answers
 * roamAck, steps move the paw, a stop is sent, and roamStopped closes it. Messages carry the
 * walk's sequence number, so a test must answer with the number of the current walk.
 */
#include "roaming/roaming_controller.h"

#include <gmock/gmock.h>

#include <limits>

namespace vobbin {
namespace {

using Kind = RoamStep::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Screen coordinates grow upward, while window bounds count down from the top at 900. A window
// whose bounds start at y 400 therefore has its top edge at 900 - 400 = 500.
const platform::Screen kScreen{Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}};
// The pet at scale 1: the paw 252 in and 63 up, the visible pet 288 x 180 above it.
const RoamPetMetrics kMetrics{Point{252, 63}, Rect{108, 63, 288, 180}, 180, 144};
constexpr int64_t kOwnPid = 4242;
// The height of the paw on the floor surface, which the controller calls "bottom".
constexpr double kFloorY = 8;
// Window 11's top edge, in screen coordinates: bounds (100, 400, 1200, 300) from the top left.
const RoamSurface kTop{"window:11", 500, 244, 1156};

// A controller on one screen with a ready, visible pet; the tests play the
// host: what a step asks of the paw is done on the scene.
struct Desk {
  RoamingController c;
  RoamScene scene;

  Desk() {
    scene.now = 1000;
    scene.hasPanel = true;
    scene.ready = true;
    scene.screens = {kScreen};
    scene.screen = kScreen;
    scene.ownPid = kOwnPid;
    scene.metrics = kMetrics;
    scene.paw = Point{600, kFloorY};
    // On by default so that roamTest messages get an answer; a test of the refusal has to turn it
    // off.
    scene.selfTest = true;
    // The standing range is narrower than the window by half the pet's width at each end: 100 +
    // 144 = 244 and 1300 - 144 = 1156.
    window(11, Rect{100, 400, 1200, 300});
  }

  // Appends, and the list runs front to back, so a window added here lies behind those already
  // present. A test that needs one in front inserts at begin() instead.
  void window(int64_t number, Rect bounds, int64_t pid = 100) {
    scene.windows.push_back(platform::WindowInfo{number, pid, std::string("Files"), 0, bounds}.entry());
  }
  // Carries out SetPaw and no other kind, then hands the answer back so a test can still inspect
  // it. A controller call made without this wrapper leaves scene.paw where it was.
  RoamAnswer run(RoamAnswer answer) {
    for (const auto& step : answer) {
      if (step.kind == Kind::SetPaw) scene.paw = step.point;
    }
    return answer;
  }
  // Advances the clock before stepping, by one frame at 60 Hz unless told otherwise. A large value
  // such as 3.3 covers a whole walk in a single step.
  RoamAnswer step(double after = 1.0 / 60) {
    scene.now += after;
    return run(c.stepRoaming(scene));
  }
  RoamAnswer page(const std::string& type, Json body = Json::object()) {
    return run(c.pageMessage(type, body, scene));
  }
  // Stands on window 11's top at x 600 and starts a walk right to its end
  // (wait 20 s, right preferred, longest step), acknowledged.
  void walking() {
    // 20 points below the top at 500, near enough for the snap to lift the paw onto it.
    scene.paw = Point{600, 480};
    run(c.snapToSurface(scene, true));
    // A failing ASSERT returns from this helper but not from the test that called it, so a test
    // carries on after a broken setup and may report follow-up failures.
    ASSERT_EQ(c.selectedSurface(), kTop);
    // The choices stand in for random draws and must be set before the step that uses them. From x
    // 600 they give a walk of 340 points, ending at 940.
    c.setTestChoices({0, 1, 1});
    page("roamReady", {{"now", true}});
    auto started = step();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].message, (Json{{"type", "roamStart"}, {"sequence", 1}, {"direction", "right"}}));
    // Until the page acknowledges this sequence the walk is merely announced and the paw does not
    // move.
    page("roamAck", {{"sequence", 1}});
    ASSERT_TRUE(c.roamPlanner().moving());
  }
};

// Reduces an answer to its kinds, in order, so tests can compare the sequence of steps and check
// messages or points separately.
std::vector<Kind> kinds(const RoamAnswer& answer) {
  std::vector<Kind> out;
  for (const auto& step : answer) out.push_back(step.kind);
  return out;
}

std::vector<std::string> ids(const std::vector<RoamSurface>& surfaces) {
  std::vector<std::string> out;
  for (const auto& s : surfaces) out.push_back(s.id);
  return out;
}

// Each case alters a fresh desk and then takes one snapshot. The floor comes first in the expected
// list, followed by window tops from front to back.
TEST(RoamingController, SurfacesComeFromTheUsableWindowsOfTheScreenThePetIsOn) {
  const struct {
    const char* name;
    void (*change)(Desk&);
    std::vector<std::string> surfaces;
  } cases[] = {
      {"floor and window", [](Desk&) {}, {"bottom", "window:11"}},
      {"our own window", [](Desk& d) { d.window(12, Rect{100, 200, 1200, 100}, kOwnPid); }, {"bottom", "window:11"}},
      {"a front window cuts the top in two",
       [](Desk& d) { d.scene.windows.insert(d.scene.windows.begin(), platform::WindowInfo{13, 100, std::nullopt, 0, Rect{550, 350, 300, 100}}.entry()); },
       {"bottom", "window:13", "window:11:0", "window:11:1"}},
      {"the Dock and a layer above", [](Desk& d) {
         // Both added windows span y 300 to 500 over the full width of window 11, so if either
         // counted it would appear in the list and also hide the top at 400. Seeing window:11
         // whole shows they neither carry the pet nor cover anything.
         d.scene.windows.insert(d.scene.windows.begin(), platform::WindowInfo{14, 100, std::string("Dock"), 0, Rect{100, 300, 1200, 200}}.entry());
         d.scene.windows.insert(d.scene.windows.begin(), platform::WindowInfo{15, 100, std::nullopt, 3, Rect{100, 300, 1200, 200}}.entry());
       }, {"bottom", "window:11"}},
      {"a list that cannot be read", [](Desk& d) { d.scene.windows.clear(); }, {"bottom"}},
      {"no screens: no windows either", [](Desk& d) { d.scene.screens.clear(); }, {"bottom"}},
      {"a degenerate screen", [](Desk& d) { d.scene.screen = platform::Screen{Rect{0, 0, 0, 900}, Rect{0, 0, 0, 875}}; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    c.change(d);
    d.c.refreshRoamSurfaces(d.scene, true);
    EXPECT_EQ(ids(d.c.roamSurfaces()), c.surfaces);
  }
  Desk d;
  d.c.refreshRoamSurfaces(d.scene, true);
  EXPECT_EQ(d.c.roamSurfaces().back(), kTop);
  // No sample without a panel, a screen, or while the wheel is open: the last one stays.
  for (auto change : {+[](RoamScene& s) { s.hasPanel = false; }, +[](RoamScene& s) { s.screen.reset(); },
                      +[](RoamScene& s) { s.wheelOpen = true; }}) {
    RoamScene scene = d.scene;
    // With the windows gone, a new sample would yield the floor alone. Finding window:11 still
    // listed proves that the old sample was kept.
    scene.windows.clear();
    change(scene);
    d.c.refreshRoamSurfaces(scene, true);
    EXPECT_EQ(ids(d.c.roamSurfaces()), (std::vector<std::string>{"bottom", "window:11"}));
  }
}

// Losing the surface during a walk takes two stages. The controller first hides the panel and
// tells the page to stop at once; the move to the floor waits for the page's roamStopped, so the
// pet is not relocated while the page still plays the walk.
TEST(RoamingController, ASurfaceThatMovesAPointMidWalkSendsTheCatToTheFloor) {
  const struct {
    const char* name;
    bool stopping;  // the walk had already asked the page to stop
  } cases[] = {{"moving", false}, {"already stopping", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.walking();
    if (c.stopping) {
      // 3.3 s is enough for the 340 points. Arrival and the stop request are separate steps, hence
      // the second call.
      d.step(3.3);                                               // arrives
      EXPECT_EQ(kinds(d.step()), (std::vector{Kind::SendPet, Kind::SaveOrigin}));  // the stop
    } else {
      ASSERT_EQ(kinds(d.step(1)), std::vector{Kind::SetPaw});
      EXPECT_EQ(d.scene.paw.y, kTop.y);
    }
    // One point sideways already counts as a different surface, even though the id stays window:11
    // and the paw would still fit on it.
    d.scene.windows[0]["bounds"]["X"] = 101;
    // Kept for the check below: the fall to the floor changes the height and leaves x alone.
    const double x = d.scene.paw.x;
    auto slid = d.c.refreshRoamSurfaces(d.scene, true);
    ASSERT_EQ(kinds(slid), (std::vector{Kind::OrderOut, Kind::SendPet}));
    // This goes out even if an ordinary stop was sent before, with the same sequence, because the
    // immediate flag asks for something the first one did not.
    EXPECT_EQ(slid[1].message, (Json{{"type", "roamStop"}, {"sequence", 1}, {"immediate", true}}));
    EXPECT_TRUE(d.c.reanchorAfterStop());
    EXPECT_EQ(d.c.selectedSurface(), std::nullopt);
    EXPECT_THAT(d.step(), IsEmpty()) << "no step while the re-anchor waits";
    // Sequence 2 does not match the walk being stopped, so the pending move must stay pending.
    EXPECT_THAT(d.page("roamStopped", {{"sequence", 2}}), IsEmpty()) << "another walk's stop";

    auto settled = d.page("roamStopped", {{"sequence", 1}});
    EXPECT_EQ(kinds(settled), (std::vector{Kind::OrderOut, Kind::SetPaw, Kind::SaveOrigin, Kind::OrderFront}));
    EXPECT_EQ(d.scene.paw, (Point{x, kFloorY}));
    if (c.stopping) {
      EXPECT_EQ(x, 940) << "the walk had ended at its target";
    }
    EXPECT_EQ(d.c.selectedSurface()->id, "bottom");
    EXPECT_FALSE(d.c.reanchorAfterStop());
  }
}

// With no walk there is no page to wait for, so the whole move to the floor comes back from the
// refresh itself. Without re-anchoring, or while hidden, the lost surface is still dropped, but
// nothing replaces it and no step is asked for.
TEST(RoamingController, ASurfaceGoneWithoutAWalkAnchorsAtOnceUnlessAway) {
  const struct {
    const char* name;
    bool reanchor, hidden;
    std::vector<Kind> answer;
  } cases[] = {
      {"snapshot", true, false, {Kind::OrderOut, Kind::SetPaw, Kind::SaveOrigin, Kind::OrderFront}},
      {"without re-anchoring", false, false, {}},
      {"hidden", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.scene.paw = Point{600, 500};
    d.run(d.c.snapToSurface(d.scene, true));
    d.scene.windows.clear();
    d.scene.hidden = c.hidden;
    EXPECT_EQ(kinds(d.run(d.c.refreshRoamSurfaces(d.scene, c.reanchor))), c.answer);
    // A surface is selected afterwards exactly in the case that answered with steps: the floor.
    EXPECT_EQ(d.c.selectedSurface().has_value(), !c.answer.empty());
  }
}

// The walk is made due before the gate closes, so an empty answer can be put down to the gate.
// nextWalkStep must agree and ask for no wake-up, or the host would keep stepping for nothing.
TEST(RoamingController, EachGateHoldsTheWalkStep) {
  const struct {
    const char* name;
    void (*close)(RoamScene&);
  } cases[] = {
      {"page not ready", [](RoamScene& s) { s.ready = false; }},
      {"hidden", [](RoamScene& s) { s.hidden = true; }},
      {"suspended", [](RoamScene& s) { s.suspended = true; }},
      {"wheel open", [](RoamScene& s) { s.wheelOpen = true; }},
      {"pointer pressed", [](RoamScene& s) { s.pressing = true; }},
      {"night lock", [](RoamScene& s) { s.nightLocked = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.scene.paw = Point{600, 500};
    d.run(d.c.snapToSurface(d.scene, true));
    d.c.setTestChoices({0, 1, 1});
    d.page("roamReady", {{"now", true}});
    // Taken before the gate closes; restoring it reopens the gate and also sets the clock back by
    // the one held step.
    RoamScene open = d.scene;
    c.close(d.scene);
    EXPECT_THAT(d.step(), IsEmpty());
    EXPECT_EQ(d.c.nextWalkStep(d.scene), std::nullopt);
    d.scene = open;
    EXPECT_EQ(kinds(d.step()), std::vector{Kind::SendPet}) << "the held walk starts once the gate opens";
  }
}

// Follows one walk through its phases and checks when the host should step next: no value means
// not at all, a time at or before now means at once, and a later time means it may sleep until
// then.
TEST(RoamingController, WalkStepsAreWantedOnlyWhileOneCanChangeSomething) {
  Desk d;
  EXPECT_EQ(d.c.nextWalkStep(d.scene), std::nullopt) << "standing nowhere";
  d.scene.paw = Point{600, 500};
  d.run(d.c.snapToSurface(d.scene, true));
  EXPECT_LE(*d.c.nextWalkStep(d.scene), d.scene.now) << "the first step sets the wait";
  // A single draw, for the wait: 0.5 gives 40 s here, where 0 gives 20 s.
  d.c.setTestChoices({0.5});
  d.step();
  EXPECT_DOUBLE_EQ(*d.c.nextWalkStep(d.scene), d.scene.now + 40) << "asleep until the wait ends";
  d.c.setTestChoices({0, 1, 1});
  d.page("roamReady", {{"now", true}});
  d.step();
  // The start has been sent but not acknowledged, so the next useful step is the one 4.5 s later
  // that gives up on a silent page.
  EXPECT_DOUBLE_EQ(*d.c.nextWalkStep(d.scene), d.scene.now + 4.5) << "the entrance times out";
  d.page("roamAck", {{"sequence", 1}});
  EXPECT_LE(*d.c.nextWalkStep(d.scene), d.scene.now) << "walking";
  d.step(3.3);
  d.step();
  EXPECT_EQ(d.c.nextWalkStep(d.scene), std::nullopt) << "stopping: only the page moves on";
}

TEST(RoamingController, SequencesThatAreNotWholeUnsignedNumbersDoNothing) {
  // Null stands for a message without the field. The large double is 2^64, one more than the
  // highest unsigned 64-bit value, so converting it unchecked would be undefined behaviour.
  const Json bad[] = {Json(nullptr), Json(-1), Json(1.5), Json("1"), Json(18446744073709551616.0), Json(true)};
  for (const auto& sequence : bad) {
    SCOPED_TRACE(sequence.dump());
    Desk d;
    d.scene.paw = Point{600, 500};
    d.run(d.c.snapToSurface(d.scene, true));
    d.c.setTestChoices({0, 1, 1});
    d.page("roamReady", {{"now", true}});
    d.step();
    Json body = Json::object();
    if (!sequence.is_null()) body["sequence"] = sequence;
    d.page("roamAck", body);
    // The bad message must leave the announced walk intact, which is why the valid acknowledgement
    // right after it still works for sequence 1.
    EXPECT_FALSE(d.c.roamPlanner().moving());
    d.page("roamAck", {{"sequence", 1.0}});
    EXPECT_TRUE(d.c.roamPlanner().moving()) << "a whole number sent as a double counts";
  }
}

TEST(RoamingController, RoamReady) {
  const struct {
    const char* name;
    Json body;
    bool hidden;
    bool walks;  // the next step starts a walk
  } cases[] = {
      {"now", {{"now", true}}, false, true},
      {"only the wait restarts", Json::object(), false, false},
      {"now false", {{"now", false}}, false, false},
      {"now not a Boolean", {{"now", 1}}, false, false},
      {"hidden: ignored", {{"now", true}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.scene.paw = Point{600, 500};
    d.run(d.c.snapToSurface(d.scene, true));
    // Puts the planner into the interrupted state that roamReady is meant to end.
    d.c.roamPlanner().interrupt(d.scene.now);
    d.scene.hidden = c.hidden;
    d.c.setTestChoices({0, 1, 1});
    d.page("roamReady", c.body);
    // Hidden applies to the message alone. Were it still set, the gate would block the step and
    // the case could not tell an ignored message from a held walk.
    d.scene.hidden = false;
    EXPECT_EQ(d.step().size(), c.walks ? 1u : 0u);
  }
}

// roamNow does not start a walk itself. It sends roamNowRequest to the page, after first giving
// the pet a surface or waiting for a current walk to end.
TEST(RoamingController, WalkNow) {
  {
    SCOPED_TRACE("standing nowhere: onto the floor first");
    Desk d;
    // Supplies the floor to stand on. False keeps this refresh from moving the pet, so the move
    // seen below belongs to roamNow.
    d.c.refreshRoamSurfaces(d.scene, false);
    auto answer = d.run(d.c.roamNow(d.scene));
    EXPECT_EQ(kinds(answer), (std::vector{Kind::OrderOut, Kind::SetPaw, Kind::SaveOrigin, Kind::OrderFront, Kind::SendPet}));
    EXPECT_EQ(answer.back().message, (Json{{"type", "roamNowRequest"}}));
  }
  {
    SCOPED_TRACE("during a walk: once it has stopped");
    Desk d;
    d.walking();
    EXPECT_THAT(d.c.roamNow(d.scene), IsEmpty());
    // The request is remembered instead of answered, and roamStopped for this walk releases it and
    // clears the flag.
    EXPECT_TRUE(d.c.pendingRoamNow());
    d.step(3.3);
    d.step();
    auto stopped = d.page("roamStopped", {{"sequence", 1}});
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].message, (Json{{"type", "roamNowRequest"}}));
    EXPECT_FALSE(d.c.pendingRoamNow());
  }
  const struct {
    const char* name;
    void (*change)(Desk&);
    std::vector<Kind> answer;
  } held[] = {
      {"mandatory update", [](Desk& d) { d.scene.updateLocked = true; }, {Kind::ShowSettingsHome}},
      {"roaming off", [](Desk& d) { d.c.roamPlanner().setEnabled(false, 0); }, {}},
      {"hidden", [](Desk& d) { d.scene.hidden = true; }, {}},
      {"suspended", [](Desk& d) { d.scene.suspended = true; }, {}},
      {"night lock", [](Desk& d) { d.scene.nightLocked = true; }, {}},
  };
  for (const auto& c : held) {
    SCOPED_TRACE(c.name);
    Desk d;
    // On an unchanged desk roamNow does answer with steps, so an empty result here comes from the
    // change. The update lock is the exception that answers, by opening the settings.
    c.change(d);
    EXPECT_EQ(kinds(d.c.roamNow(d.scene)), c.answer);
  }
}

// Switching off ends the walk on the spot, so the roamStopped that the pending move was waiting
// for no longer counts. The controller asks for a delayed settle instead, and that call moves the
// pet to the floor.
TEST(RoamingController, SwitchingOffMidWalkSettlesAPendingReanchorLater) {
  Desk d;
  d.walking();
  d.c.roamNow(d.scene);
  d.scene.windows.clear();
  d.c.refreshRoamSurfaces(d.scene, true);
  ASSERT_TRUE(d.c.reanchorAfterStop());

  auto off = d.c.toggleRoam(d.scene);
  ASSERT_EQ(kinds(off), (std::vector{Kind::RoamSwitched, Kind::SendPet, Kind::SettleLater}));
  EXPECT_FALSE(off[0].enabled);
  EXPECT_EQ(off[1].message, (Json{{"type", "roamEnabled"}, {"enabled", false}}));
  // The host is asked to come back after half a second; the test makes that call directly.
  EXPECT_EQ(off[2].seconds, 0.5);
  EXPECT_FALSE(d.c.roamPlanner().enabled());
  EXPECT_FALSE(d.c.pendingRoamNow());
  EXPECT_THAT(d.page("roamStopped", {{"sequence", 1}}), IsEmpty()) << "the switch-off ended the walk";
  EXPECT_EQ(kinds(d.c.settleDeferredReanchor(d.scene)),
            (std::vector{Kind::OrderOut, Kind::SetPaw, Kind::SaveOrigin, Kind::OrderFront}));
  // The first call clears the pending move, so a repeated or late timer does nothing.
  EXPECT_THAT(d.c.settleDeferredReanchor(d.scene), IsEmpty()) << "settled once";

  auto on = d.c.toggleRoam(d.scene);
  EXPECT_EQ(kinds(on), (std::vector{Kind::RoamSwitched, Kind::SendPet}));
  EXPECT_TRUE(on[0].enabled);
}

// A press drops the walk at once: the active sequence is gone before the page replies, and a
// remembered roamNow goes with it. The stop carries no immediate flag, unlike the one for a lost
// surface.
TEST(RoamingController, APressStopsTheWalkUnderWay) {
  Desk d;
  d.walking();
  d.c.roamNow(d.scene);
  auto press = d.c.pressBegan(d.scene);
  ASSERT_EQ(press.size(), 1u);
  EXPECT_EQ(press[0].message, (Json{{"type", "roamStop"}, {"sequence", 1}}));
  EXPECT_FALSE(d.c.pendingRoamNow());
  EXPECT_EQ(d.c.roamPlanner().activeSequence(), std::nullopt);
  EXPECT_THAT(d.c.pressBegan(d.scene), IsEmpty()) << "no walk, no stop";
}

// No refresh comes first, so snapToSurface has to sample the windows itself. Distance counts
// sideways too: at x 220 the paw is 24 points left of the end at 244 and is pulled in. On a miss
// anchorOnMiss decides between the floor and staying put, the latter being recorded as off the
// edge by the user.
TEST(RoamingController, DropsAndTheLaunchSnapWithinFortyPoints) {
  const struct {
    const char* name;
    Point paw;
    bool anchorOnMiss;
    std::string surface;  // "" for none
    Point landed;
    bool offEdge;
  } cases[] = {
      {"30 points above a top", {600, 530}, false, "window:11", {600, 500}, false},
      {"left of a top, within 40", {220, 500}, false, "window:11", {244, 500}, false},
      {"a drop away from every surface", {600, 600}, false, "", {600, 600}, true},
      {"a launch away from every surface: the floor", {600, 600}, true, "bottom", {600, kFloorY}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.scene.paw = c.paw;
    d.run(d.c.snapToSurface(d.scene, c.anchorOnMiss));
    EXPECT_EQ(d.c.selectedSurface() ? d.c.selectedSurface()->id : "", c.surface);
    EXPECT_EQ(d.scene.paw, c.landed);
    EXPECT_EQ(d.c.offEdgeByUser(), c.offEdge);
  }
}

// An accepted command reports the test state as its last step, except wheelClick, which yields the
// click alone. A malformed one yields nothing at all, not even the state, so a script can tell it
// was refused.
TEST(RoamingController, SelfTestCommands) {
  const struct {
    const char* name;
    Json body;
    std::vector<Kind> answer;
  } cases[] = {
      {"snapshot", {{"command", "snapshot"}}, {Kind::SendTestState}},
      // Before any snapshot there is no floor to stand on: the pet is only kept on screen.
      {"now", {{"command", "now"}}, {Kind::ClampPosition, Kind::SendPet, Kind::SendTestState}},
      {"toggle", {{"command", "toggle"}}, {Kind::RoamSwitched, Kind::SendPet, Kind::SendTestState}},
      {"demo", {{"command", "demo"}}, {Kind::OpenDemo, Kind::SendTestState}},
      {"place", {{"command", "place"}, {"x", 300}, {"y", 420}}, {Kind::SetPaw, Kind::SendTestState}},
      {"place at the paw's height", {{"command", "place"}, {"x", 300}}, {Kind::SetPaw, Kind::SendTestState}},
      {"window", {{"command", "window"}}, {Kind::SetPaw, Kind::SendTestState}},
      {"edge", {{"command", "edge"}, {"direction", "left"}}, {Kind::SetPaw, Kind::SendTestState}},
      {"wheelClick", {{"command", "wheelClick"}, {"x", 170}, {"y", 270}, {"count", 2}, {"button", "right"}}, {Kind::Click}},
      {"unknown", {{"command", "dance"}}, {}},
      {"no command", {{"x", 1}}, {}},
      {"place without x", {{"command", "place"}}, {}},
      {"place with a text y", {{"command", "place"}, {"x", 300}, {"y", "420"}}, {}},
      {"edge up", {{"command", "edge"}, {"direction", "up"}}, {}},
      {"wheelClick thrice", {{"command", "wheelClick"}, {"x", 170}, {"y", 270}, {"count", 3}}, {}},
      {"wheelClick without y", {{"command", "wheelClick"}, {"x", 170}, {"count", 1}}, {}},
      {"wheelClick, a numbered button", {{"command", "wheelClick"}, {"x", 170}, {"y", 270}, {"count", 1}, {"button", 2}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    EXPECT_EQ(kinds(d.page("roamTest", c.body)), c.answer);
  }
  Desk d;
  d.scene.selfTest = false;
  EXPECT_THAT(d.page("roamTest", {{"command", "snapshot"}}), IsEmpty()) << "only in self-test";
}

// One desk runs through the commands in sequence, so each block depends on the position and
// sequence number left by the one before.
TEST(RoamingController, SelfTestPlacesAndWalks) {
  Desk d;
  d.page("roamTest", {{"command", "place"}, {"x", 300}, {"y", 420}});
  EXPECT_EQ(d.scene.paw, (Point{300, 420}));
  EXPECT_EQ(d.c.roamPlanner().sequence(), 1u) << "placing interrupts";

  d.page("roamTest", {{"command", "window"}});
  EXPECT_EQ(d.c.selectedSurface(), kTop);
  // x 300 lies inside 244 to 1156, so the command changes just the height.
  EXPECT_EQ(d.scene.paw, (Point{300, 500}));

  d.page("roamTest", {{"command", "edge"}, {"direction", "right"}});
  const double floorMax = 1440 - 144;
  EXPECT_EQ(d.c.selectedSurface()->id, "bottom");
  // The edge command puts the paw 180 points short of the end, at 1296 - 180 = 1116, and readies a
  // walk toward that end: the next step starts it with no roamReady in between.
  EXPECT_EQ(d.scene.paw, (Point{floorMax - 180, kFloorY}));
  auto start = d.step();
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].message["direction"], "right");
  // Placing used up sequence 1, so this first walk has number 2.
  d.page("roamAck", {{"sequence", 2}});
  // Small steps instead of one big one, to check that the last is cut to land exactly on the end.
  // The limit of 250, a little over 4 s of scene time, keeps a walk that never ends from hanging
  // the test.
  for (int i = 0; i < 250 && d.c.roamPlanner().moving(); ++i) d.step();
  EXPECT_EQ(d.scene.paw, (Point{floorMax, kFloorY})) << "exactly at the floor's end";

  // The paw has arrived, but the page has not sent roamStopped, so the walk still counts as under
  // way and the command is ignored.
  d.page("roamTest", {{"command", "edge"}, {"direction", "left"}});
  EXPECT_EQ(d.scene.paw, (Point{floorMax, kFloorY})) << "not while a walk is under way";

  Json state = d.c.roamTestState(d.scene);
  EXPECT_EQ(state["surfaceID"], "bottom");
  EXPECT_EQ(state["surfaceY"], kFloorY);
  EXPECT_EQ(state["pawX"], floorMax);
  EXPECT_EQ(state["sequence"], 2);
  EXPECT_EQ(state["availableSurfaces"][1], (Json{{"id", "window:11"}, {"y", 500}, {"minX", 244}, {"maxX", 1156}}));
  for (const char* key : {"moving", "enabled", "hidden", "suspended", "expanded", "pendingRoamNow", "ignoresMouseEvents",
                          "subjectRect", "liveSubjectReady", "catRect", "panelFrame"}) {
    EXPECT_TRUE(state.contains(key)) << key;
  }
  RoamingController fresh;
  // With no surface selected the height is reported as null, not as 0, which could be taken for a
  // real position.
  EXPECT_EQ(fresh.roamTestState(d.scene)["surfaceY"], nullptr);
}

// A new size moves the ends of every surface: the top the cat stands on
// keeps it (the paw clamped into the new ends); a window that moved does not.
TEST(RoamingControllerResize, TheTopTheCatStandsOnKeepsItThroughANewSize) {
  // The metrics at one and a half times the size, rounded to whole points. Half the width is now
  // 216, so the ends of window 11 become 100 + 216 = 316 and 1300 - 216 = 1084.
  const RoamPetMetrics larger{Point{378, 95}, Rect{162, 95, 432, 270}, 270, 216};
  const struct {
    const char* name;
    double pawX;
    double windowY;  // window 11's top-left y after the resize
    const char* surface;
  } cases[] = {
      {"same top, paw inside", 600, 400, "window:11"},
      {"same top, paw past the new end", 1150, 400, "window:11"},
      {"the window moved a point", 600, 401, "bottom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.scene.paw = Point{c.pawX, 480};
    d.run(d.c.snapToSurface(d.scene, true));
    ASSERT_EQ(d.c.selectedSurface()->id, "window:11");
    d.scene.metrics = larger;
    // Window 11 returns under the same number, so its id matches in every case and the height
    // decides: 401 puts the top at 499 instead of 500, and the pet goes to the floor.
    d.scene.windows.clear();
    d.window(11, Rect{100, c.windowY, 1200, 300});
    d.run(d.c.petResized(d.scene, true));
    ASSERT_TRUE(d.c.selectedSurface());
    EXPECT_EQ(d.c.selectedSurface()->id, c.surface);
    const RoamSurface& now = *d.c.selectedSurface();
    EXPECT_EQ(d.scene.paw.y, now.y);
    EXPECT_GE(d.scene.paw.x, now.minX);
    EXPECT_LE(d.scene.paw.x, now.maxX);
    if (std::string(c.surface) == "window:11") {
      // 600 is still inside the new range and stays; 1150 lies past it and is pulled back to 1084.
      EXPECT_EQ(d.scene.paw.x, std::min(c.pawX, now.maxX));
    }
  }
}

}  // namespace
}  // namespace vobbin
