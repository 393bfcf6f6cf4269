// The pointer on the pet panel: presses, drags, clicks, click-through and
// the cursor tracking, on the fake platform.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "unit/app/pet_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Used as a bad step in the facing table: once added to a running sum, a NaN would stay there and
// no later step could decide anything.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- facing ----

TEST(DragFacing, EvidenceDecidesThenFlipsAgainstTheFacing) {
  using Facing = std::optional<std::string>;
  // An empty answer means that this step changed nothing, so a step that keeps an existing facing
  // gives it too.
  const Facing none, left = "left", right = "right";
  // In {2, -5, 5, -5} the steps against the facing cost 5, are paid back to 0 and cost 5 again, so
  // the 6 for a flip is not reached. In {-2, -10, 6} the long run along the facing earns no
  // credit, so 6 back is enough.
  const struct {
    const char* name;
    std::vector<double> steps;
    std::vector<Facing> answers;
  } cases[] = {
      {"1.5 points decide", {1, 0.5}, {none, right}},
      {"to the left", {-1.5}, {left}},
      {"a step back and forth decides nothing", {1, -1, 1, -1}, {none, none, none, none}},
      {"not finite: nothing, and nothing kept", {kNaN, 1, std::numeric_limits<double>::infinity(), 0.5},
       {none, none, none, right}},
      {"5.9 against the facing keeps it", {2, -5.9}, {right, none}},
      {"6 against it flips", {2, -6}, {right, left}},
      {"travel along the facing pays the account back", {2, -5, 5, -5}, {right, none, none, none}},
      {"but never below zero", {-2, -10, 6}, {left, none, right}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracker keeps its facing and its sums between calls, so a row needs its own.
    DragDirectionTracker tracker;
    std::vector<Facing> answers;
    for (double step : c.steps) answers.push_back(tracker.update(step));
    EXPECT_EQ(answers, c.answers);
  }
}

// ---- presses ----

// Whether the walk planner, told to walk now, starts a walk: not while it is
// interrupted.
bool walksNow(PetHost& host) {
  // Asking has an effect: forceNow and tick act on the host's own planner, so a true answer means
  // that it has now begun a walk.
  RoamPlanner& planner = host.delegate->roaming().roamPlanner();
  double now = host.platform.mainQueue().uptime();
  planner.forceNow(now);
  // 700 lies well inside the surface's 200 to 1200, so a lack of room cannot be the reason for a
  // missing start.
  return planner.tick(now, 700, RoamSurface{"bottom", 8, 200, 1200}).as<RoamIntent::Start>() != nullptr;
}

// Where a press lands, in page coordinates of the panel with the wheel open
// (1080 wide): the cat area is (468, 194, 144, 156).
enum class Spot { Cat, Empty, WheelButton, WheelButtonOnCat, Bubble };

// Each row is a press and a release at one point on a host of its own, so no paused walk or open
// wheel carries over. For the left button the page's controls come first: they get their script
// click even with Control held, where the cat would open its menu.
TEST(PetPresses, WhatAPressHitsDecidesWhatItDoes) {
  const struct {
    const char* name;
    bool wheel;
    bool bubble;
    Spot spot;
    unsigned button;
    bool control;
    // What the host returns for each event: true if it took it. In these rows a release is taken
    // exactly when its press was.
    bool takesPress, takesRelease;
    std::vector<std::string> messages;  // to the page, after the release
    bool scriptClick;
  } cases[] = {
      {"left on the cat", false, false, Spot::Cat, 1, false, true, true, {"petClick"}, false},
      {"left on empty space", false, false, Spot::Empty, 1, false, false, false, {}, false},
      {"left on the visible bubble", false, true, Spot::Bubble, 1, false, true, true, {}, true},
      {"left where the bubble would be, hidden", false, false, Spot::Bubble, 1, false, false, false, {}, false},
      {"left on the cat with the wheel open", true, false, Spot::Cat, 1, false, true, true, {}, true},
      {"left on a wheel button", true, false, Spot::WheelButton, 1, false, true, true, {}, true},
      {"Control-left on the cat", false, false, Spot::Cat, 1, true, true, true, {"petContextMenu"}, false},
      {"Control-left on empty space", false, false, Spot::Empty, 1, true, false, false, {}, false},
      {"Control-left on the bubble", false, true, Spot::Bubble, 1, true, true, true, {}, true},
      {"Control-left on a wheel button", true, false, Spot::WheelButton, 1, true, true, true, {}, true},
      {"right on the cat", false, false, Spot::Cat, 3, false, true, true, {"petContextMenu"}, false},
      {"right on empty space", false, false, Spot::Empty, 3, false, false, false, {}, false},
      {"right on a wheel button over the cat", true, false, Spot::WheelButtonOnCat, 3, false, false, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    // Both buttons are used below: the first stands clear of the cat area, while the second, from
    // (500, 300) to (540, 340), lies inside it.
    if (c.wheel) host.openWheel(Rect{300, 100, 480, 500}, Rect{468, 194, 144, 156}, {Rect{380, 150, 60, 40}, Rect{500, 300, 40, 40}});
    if (c.bubble) host.post(Json{{"type", "bubbleVisibility"}, {"visible", true}, {"rect", PetHost::rectJson(Rect{100, 60, 200, 80})}});
    host.clear();
    Point page;
    switch (c.spot) {
      // Asked after the wheel is open, since the cat's place in the page changes with it: the
      // middle is then (468 + 72, 194 + 78) = (540, 272).
      case Spot::Cat: page = host.catCentre(); break;
      case Spot::Empty: page = Point{20, 20}; break;
      case Spot::WheelButton: page = Point{400, 160}; break;
      case Spot::WheelButtonOnCat: page = Point{510, 310}; break;
      case Spot::Bubble: page = Point{150, 100}; break;
    }
    Point at = host.screenOf(page);
    EXPECT_EQ(host.press(at, c.button, c.control), c.takesPress);
    EXPECT_EQ(host.release(at, c.button, c.control), c.takesRelease);
    std::vector<std::string> messages;
    for (auto& type : host.receivedTypes()) {
      // Tracking and viewport messages follow the pointer and the panel, not the click, so they
      // are left out of the comparison.
      if (type != "cursorTrack" && type != "menuViewport") messages.push_back(type);
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(host.scriptClicks().size(), c.scriptClick ? 1u : 0u);
    // This holds for the untaken presses as well: an event that passes through must leave no press
    // behind.
    EXPECT_FALSE(host.cat().pressing());
  }
}

TEST(PetPresses, ScriptClickNamesThePagePointAndResumesTheWalks) {
  PetHost host;
  host.openWheel(Rect{300, 100, 480, 500}, Rect{468, 194, 144, 156}, {Rect{380, 150, 60, 40}});
  host.clear();
  Point at = host.screenOf(Point{400.5, 160.25});
  ASSERT_TRUE(host.press(at));
  // The press interrupts the planner until the release, so this call starts nothing and the same
  // call after the release does.
  EXPECT_FALSE(walksNow(host));
  ASSERT_TRUE(host.release(at));
  // The point goes into the script unrounded. closest climbs from the element there to its button,
  // so a click on something inside a button counts, and the optional chaining turns a point
  // without a button into a click on nothing.
  EXPECT_THAT(host.scriptClicks(),
              ElementsAre("document.elementFromPoint(400.5,160.25)?.closest('button:not(#pet-touch)')?.click()"));
  EXPECT_TRUE(walksNow(host));
  // The cat did not move: a press with the wheel open never drags.
  Rect before = host.window().frame();
  ASSERT_TRUE(host.press(host.screenOf(host.catCentre())));
  // The press was at page (540, 272) and this is page (480.5, 160.25), far past the 5 points that
  // start a drag when the wheel is closed.
  host.dragTo(Point{at.x + 80, at.y});
  host.release(Point{at.x + 80, at.y});
  EXPECT_EQ(host.window().frame(), before);
  EXPECT_THAT(host.scriptClicks(), SizeIs(1));  // a dragged control press clicks nothing
}

// The threshold is measured from the press, but the facing is fed with the step since the previous
// event. With steps of 1 the fifth event reaches 5 and starts the drag, yet brings a step of just
// 1, short of the 1.5 that decide; the sixth makes it 2 and sends the facing in a dragMove.
TEST(PetPresses, FivePointsMakeADragAndTheCatFollows) {
  const struct {
    const char* name;
    std::vector<double> moves;  // x offsets of the dragged events from the press
    double releaseAt;
    std::vector<Json> messages;
    // Once begun, a drag stays one: going back to 0.1 or 0 from the press still moves the panel
    // there and ends with dragEnd, not with petClick.
    double movedBy;
  } cases[] = {
      {"4.9 points is a click", {4.9}, 4.9, {Json{{"type", "petClick"}}}, 0},
      {"5 points is a drag", {5}, 5,
       {Json{{"type", "dragStart"}, {"direction", "right"}}, Json{{"type", "dragEnd"}}}, 5},
      {"a first step of 6 to the right", {6}, 6,
       {Json{{"type", "dragStart"}, {"direction", "right"}}, Json{{"type", "dragEnd"}}}, 6},
      {"steps of 1: no facing at the fifth, right at the sixth", {1, 2, 3, 4, 5, 6}, 6,
       {Json{{"type", "dragStart"}}, Json{{"type", "dragMove"}, {"direction", "right"}}, Json{{"type", "dragEnd"}}}, 6},
      {"facing right, 5.9 back keeps it", {6, 0.1}, 0.1,
       {Json{{"type", "dragStart"}, {"direction", "right"}}, Json{{"type", "dragEnd"}}}, 0.1},
      {"facing right, 6 back flips it", {6, 0}, 0,
       {Json{{"type", "dragStart"}, {"direction", "right"}}, Json{{"type", "dragMove"}, {"direction", "left"}},
        Json{{"type", "dragEnd"}}},
       0},
      {"released 5 away without a dragged event", {}, 5, {Json{{"type", "dragEnd"}}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    Point start = host.screenOf(host.catCentre());
    Point origin = host.window().frame().origin;
    ASSERT_TRUE(host.press(start));
    // Moves below the threshold are taken too: the 4.9 row expects true here although nothing is
    // dragged.
    for (double dx : c.moves) EXPECT_TRUE(host.dragTo(Point{start.x + dx, start.y}));
    // The release point counts as the last move, so the row without a dragged event still shifts
    // the panel by 5 and sends a dragEnd with no dragStart before it.
    ASSERT_TRUE(host.release(Point{start.x + c.releaseAt, start.y}));
    std::vector<Json> messages;
    for (auto& m : host.received()) {
      if (m["type"] != "cursorTrack" && m["type"] != "menuViewport") messages.push_back(m);
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_DOUBLE_EQ(host.window().frame().origin.x, origin.x + c.movedBy);
    EXPECT_DOUBLE_EQ(host.window().frame().origin.y, origin.y);
  }
}

TEST(PetPresses, ADragStoresWhereTheCatWasDropped) {
  PetHost host;
  auto& defaults = *host.platform.defaults.standardDomain;
  Point start = host.screenOf(host.catCentre());
  ASSERT_TRUE(host.press(start));
  // The next move undoes this climb of 20, so the stored y of 300 shows that the last place counts
  // and not one on the way.
  host.dragTo(Point{start.x + 30, start.y + 20});
  host.dragTo(Point{start.x + 60, start.y});
  host.release(Point{start.x + 60, start.y});
  Point paw = host.cat().pawPoint();
  EXPECT_EQ(paw, (Point{760, 300}));
  EXPECT_EQ(defaults.doubleValue("windowPawX"), 760);
  // The panel's origin is stored beside the paw. The paw stands 252 to the right of the panel's
  // left edge and 63 above its bottom, which gives (508, 237).
  EXPECT_EQ(defaults.doubleValue("windowOriginX"), 760 - 252);
  EXPECT_EQ(defaults.doubleValue("windowOriginY"), 300 - 63);
}

TEST(PetPresses, ADraggedCatStaysOnTheScreen) {
  PetHost host;
  Point start = host.screenOf(host.catCentre());
  ASSERT_TRUE(host.press(start));
  // One move goes beyond the left and the upper edge at once. The pet is centred on the paw, so
  // the paw stops 288 / 2 = 144 from the left, and at 875 - 180 = 695 its top touches the upper
  // edge.
  host.dragTo(Point{start.x - 2000, start.y + 2000});
  // The visible pet (288 x 180 above the paw) keeps inside the visible frame.
  Point paw = host.cat().pawPoint();
  EXPECT_EQ(paw, (Point{144, 875 - 180}));
}

TEST(PetPresses, ADoubleClickOnTheCatIsOneClick) {
  PetHost host;
  Point at = host.screenOf(host.catCentre());
  host.press(at);
  host.release(at);
  // The last argument places the press in time: at 150 the second press still belongs to the first
  // click, at 1000 below it counts anew.
  host.press(at, 1, false, 150);
  host.release(at);
  EXPECT_THAT(host.receivedOf("petClick"), SizeIs(1));
  // Far enough apart in time they are two.
  host.press(at, 1, false, 1000);
  host.release(at);
  EXPECT_THAT(host.receivedOf("petClick"), SizeIs(2));
}

TEST(PetPresses, APressDuringAWalkStopsItAndPausesTheWalks) {
  PetHost host;
  RoamPlanner& planner = host.delegate->roaming().roamPlanner();
  double now = host.platform.mainQueue().uptime();
  planner.forceNow(now);
  RoamSurface floor{"bottom", 8, 200, 1200};
  // The test drives the planner itself instead of waiting for the host's timer, so a walk is under
  // way at once and its sequence is known.
  RoamIntent intent = planner.tick(now, 700, floor);
  auto start = intent.as<RoamIntent::Start>();
  ASSERT_TRUE(start);
  host.clear();
  host.press(host.screenOf(host.catCentre()));
  EXPECT_EQ(host.receivedOf("roamStop"), (std::vector<Json>{Json{{"type", "roamStop"}, {"sequence", start->sequence}}}));
  EXPECT_FALSE(walksNow(host));
  // A click on the cat leaves the walks paused (the page's roamReady resumes them).
  host.release(host.screenOf(host.catCentre()));
  // A click on a wheel button differs here: its release resumes the walks.
  EXPECT_FALSE(walksNow(host));
}

TEST(PetPresses, EventsWithoutThePanelAreNotTaken) {
  PetHost::Options options;
  platform::fake::FakePlatform platform;
  TempDir dir;
  platform.process.env["VOBBIN_TEST_DATA_DIR"] = dir.path();
  // PetHost would bring up a panel, so the delegate is made by hand and left in the state before
  // one exists.
  auto delegate = prepareApplication(platform, recordingServices(std::make_shared<ServiceLog>()));
  platform::PointerEvent event{platform::PointerEventType::LeftDown, Point{700, 378}, Point{252, 272}, 1, false, 0};
  EXPECT_FALSE(delegate->petPanel().handlePointer(event));
  delegate->petPanel().updateMousePassthrough(true);  // nothing to check, nothing breaks
  EXPECT_FALSE(delegate->petPanel().needsPointerChecks());
}

// ---- missed releases ----

TEST(MissedRelease, TheSecondStepWithTheButtonUpEndsThePress) {
  const struct {
    const char* name;
    Spot spot;
    double dragBy;
    unsigned buttons;
    int steps;
    bool ended;
    std::vector<std::string> messages;
  } cases[] = {
      {"a cat drag: one step waits", Spot::Cat, 20, 0, 1, false, {"dragStart"}},
      {"a cat drag: the second ends it", Spot::Cat, 20, 0, 2, true, {"dragStart", "dragEnd"}},
      {"the button still down keeps it", Spot::Cat, 20, 1, 5, false, {"dragStart"}},
      {"a cat press without drag ends without dragEnd", Spot::Cat, 0, 0, 2, true, {}},
      {"a control press ends without dragEnd", Spot::Bubble, 20, 0, 2, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    host.post(Json{{"type", "bubbleVisibility"}, {"visible", true}, {"rect", PetHost::rectJson(Rect{100, 60, 200, 80})}});
    Point at = host.screenOf(c.spot == Spot::Cat ? host.catCentre() : Point{150, 100});
    ASSERT_TRUE(host.press(at));
    // A zero sends no dragged event at all, so that press has no dragStart for a dragEnd to
    // answer. The bubble row does move by 20, but a press on a control does not drag.
    if (c.dragBy) host.dragTo(Point{at.x + c.dragBy, at.y});
    // The pointer rests where the drag left it, so the button state is what the steps judge.
    for (int i = 0; i < c.steps; ++i) host.step(Point{at.x + c.dragBy, at.y}, c.buttons);
    EXPECT_EQ(host.cat().pressing(), !c.ended);
    std::vector<std::string> messages;
    for (auto& type : host.receivedTypes()) {
      if (type == "dragStart" || type == "dragEnd" || type == "dragMove") messages.push_back(type);
    }
    EXPECT_EQ(messages, c.messages);
    // A release that arrives later finds no press.
    if (c.ended) {
      EXPECT_FALSE(host.release(at));
    }
  }
}

// ---- click-through ----

TEST(ClickThrough, ThePanelTakesEventsOnlyOverTheCatAndWritesOnlyChanges) {
  PetHost host;
  auto& window = host.window();
  Point empty = host.screenOf(Point{20, 20});
  Point cat = host.screenOf(host.catCentre());
  // Settles the state for this pointer first, so that the count read next is a baseline without
  // the first write in it.
  host.step(empty);
  int writes = window.inputShapeWrites;
  EXPECT_TRUE(window.ignoresMouseEvents());
  EXPECT_FALSE(window.acceptsMouseMovedEvents());
  host.step(empty);
  host.step(empty);
  EXPECT_EQ(window.inputShapeWrites, writes);

  host.step(cat);
  EXPECT_FALSE(window.ignoresMouseEvents());
  host.step(Point{cat.x + 1, cat.y});
  // Two steps on the cat make a single write, because moving within the cat does not change the
  // answer.
  EXPECT_EQ(window.inputShapeWrites, writes + 1);

  host.step(empty);
  EXPECT_TRUE(window.ignoresMouseEvents());
  EXPECT_EQ(window.inputShapeWrites, writes + 2);
  // One pointer query per step.
  int queries = host.platform.pointerState.queries;
  host.step(empty);
  // The count is exact: a step that asked twice could see two different places within one
  // decision.
  EXPECT_EQ(host.platform.pointerState.queries, queries + 1);
}

TEST(ClickThrough, HiddenOrSuspendedLetsEverythingThroughAndEndsTracking) {
  // Passing hidden and !hidden sets exactly one of the two states per round, so each must be
  // enough by itself.
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "hidden" : "suspended");
    PetHost host;
    Point cat = host.screenOf(host.catCentre());
    // The host has to be tracking first, or there would be no end of tracking to report below.
    host.step(cat);
    ASSERT_FALSE(host.window().ignoresMouseEvents());
    // Cleared before the state changes, so the end of tracking counts whether the change itself
    // sends it or the next step does.
    host.clear();
    host.delegate->visibility().setStateForTesting(hidden, !hidden);
    int queries = host.platform.pointerState.queries;
    host.step(cat);
    EXPECT_TRUE(host.window().ignoresMouseEvents());
    EXPECT_FALSE(host.window().acceptsMouseMovedEvents());
    // With the panel out of use the answer does not depend on the pointer, so the step must not
    // ask for it.
    EXPECT_EQ(host.platform.pointerState.queries, queries);
    EXPECT_EQ(host.received(), (std::vector<Json>{Json{{"type", "cursorTrack"}, {"active", false}}}));
  }
}

TEST(ClickThrough, TheBubbleAndWheelButtonsTakeEventsToo) {
  PetHost host;
  Point bubble = host.screenOf(Point{150, 100});
  // This point is tried before and after the bubble is shown, so its visibility alone makes the
  // difference.
  host.step(bubble);
  EXPECT_TRUE(host.window().ignoresMouseEvents());
  host.post(Json{{"type", "bubbleVisibility"}, {"visible", true}, {"rect", PetHost::rectJson(Rect{100, 60, 200, 80})}});
  host.step(bubble);
  EXPECT_FALSE(host.window().ignoresMouseEvents());
  // Grown by 10 on every side.
  host.step(host.screenOf(Point{91, 100}));
  EXPECT_FALSE(host.window().ignoresMouseEvents());
  // The bubble's left edge is 100, so the grown one is 90: 91 is in and 89 is out.
  host.step(host.screenOf(Point{89, 100}));
  EXPECT_TRUE(host.window().ignoresMouseEvents());
  // Without a rectangle the bubble has its default place.
  host.post(Json{{"type", "bubbleVisibility"}, {"visible", true}});
  host.step(host.screenOf(Point{252, 60}));
  EXPECT_FALSE(host.window().ignoresMouseEvents());

  host.openWheel(Rect{300, 100, 480, 500}, Rect{468, 194, 144, 156}, {Rect{380, 150, 60, 40}});
  host.step(host.screenOf(Point{400, 160}));
  EXPECT_FALSE(host.window().ignoresMouseEvents());
}

// The rows are one path on one host, and their order matters: the cat gives different answers
// before and after the bubble. A page control switches the moves on, going from there to the cat
// keeps them on, and empty space switches them off.
TEST(ClickThrough, MovesReachThePageOnlyOnceThePointerWasOnItsControls) {
  PetHost host;
  host.post(Json{{"type", "bubbleVisibility"}, {"visible", true}, {"rect", PetHost::rectJson(Rect{100, 60, 200, 80})}});
  const Point empty{20, 20}, bubble{150, 100}, cat = host.catCentre();
  const struct {
    const char* name;
    Point at;  // page coordinates
    bool ignores, moves;
  } path[] = {
      {"empty space", empty, true, false},
      {"onto the cat: the host owns it", cat, false, false},
      {"onto the bubble: its hover", bubble, false, true},
      {"back onto the cat, so the hover can end", cat, false, true},
      {"away: all through", empty, true, false},
      {"onto the cat again", cat, false, false},
  };
  for (const auto& p : path) {
    SCOPED_TRACE(p.name);
    host.step(host.screenOf(p.at));
    EXPECT_EQ(host.window().ignoresMouseEvents(), p.ignores);
    EXPECT_EQ(host.window().acceptsMouseMovedEvents(), p.moves);
  }
  // A press on the cat takes events, but hands the page no moves.
  host.press(host.screenOf(cat));
  // The button is reported as held; otherwise the step would count towards a missed release.
  host.step(host.screenOf(cat), 1);
  EXPECT_FALSE(host.window().ignoresMouseEvents());
  EXPECT_FALSE(host.window().acceptsMouseMovedEvents());
}

// ---- cursor tracking ----

// The subject reported by the page: 100 x 100 at (100, 200); head (164, 227),
// body centre (155, 250).
void reportSubject(PetHost& host, Rect r = Rect{100, 200, 100, 100}) {
  // The report carries the fields of the current viewport; update lays the type and the rectangle
  // over them.
  Json body = host.viewport();
  body.update(Json{{"type", "subjectBounds"}, {"rect", PetHost::rectJson(r)}});
  host.post(body);
}

TEST(CursorTracking, OffsetsFromTheHeadRoundedHalvesAwayFromZero) {
  PetHost host;
  reportSubject(host);
  host.clear();
  // The offsets are 176.25 - 164 = 12.25 and 214.75 - 227 = -12.25. Quarters are exact in binary,
  // so both are true halves at the first decimal. dist comes from the body centre, 41.16 away, and
  // headDist from the head, 17.32 away, each divided by the subject's size of 100.
  host.step(host.screenOf(Point{176.25, 214.75}));
  EXPECT_EQ(host.received(), (std::vector<Json>{Json{{"type", "cursorTrack"},
                                                     {"active", true},
                                                     {"dx", 12.3},
                                                     {"dy", -12.3},
                                                     {"dist", 0.412},
                                                     {"headDist", 0.173}}}));
  EXPECT_TRUE(host.cat().wantsFullFrameRate());
  // Lets the time between two posts pass, or the next offset would be held back.
  host.platform.mainQueue().advance(0.1);
  host.step(host.screenOf(Point{151.75, 239.25}));
  EXPECT_EQ(host.received().back()["dx"], -12.3);
  EXPECT_EQ(host.received().back()["dy"], 12.3);
}

TEST(CursorTracking, SendsOnlyMovesOfHalfAUnit) {
  PetHost host;
  reportSubject(host);
  host.step(host.screenOf(Point{170, 230}));
  host.clear();
  // Each a frame time apart, so only the distance decides.
  auto stepLater = [&](Point at) {
    host.platform.mainQueue().advance(0.1);
    host.step(host.screenOf(at));
  };
  stepLater(Point{170.4, 230});
  EXPECT_THAT(host.receivedOf("cursorTrack"), IsEmpty());
  // 0.5 from 170 reaches the limit. The 0.4 before it was not kept as a new base, or this step
  // would measure just 0.1.
  stepLater(Point{170.5, 230});
  EXPECT_THAT(host.receivedOf("cursorTrack"), SizeIs(1));
  // Measured from the last offset sent, not the last step.
  stepLater(Point{170.9, 230});
  // This is 0.8 from the step before it, but 0.4 across and 0.3 down from the last offset sent,
  // and neither reaches 0.5.
  stepLater(Point{170.1, 230.3});
  EXPECT_THAT(host.receivedOf("cursorTrack"), SizeIs(1));
}

TEST(CursorTracking, PostsAtMostOncePerPageFrameAndTheLatestAlwaysArrives) {
  PetHost host;
  reportSubject(host);  // head at (164, 227)
  host.clear();
  const double step = 1.0 / 60;
  const struct {
    const char* name;
    double after;  // seconds of virtual time before the pointer is put there
    double x;      // page x, on the head's line
    // Each value is x - 164. The offsets 8 and 16, for x 172 and 180, appear nowhere: a waiting
    // offset is replaced by a newer one, not queued.
    std::vector<double> sent;  // the dx of the posts since the previous row
  } rows[] = {
      {"tracking begins: at once", 0, 170, {6}},
      {"a step later: waits", step, 172, {}},
      {"and another", step, 174, {}},
      {"the pointer rests: the timer's own step sends the latest", 0.08, 174, {10}},
      {"the interval counts from that post (two steps after it)", step, 180, {}},
      {"five steps after it, a frame time: still waits", 3 * step, 182, {}},
      {"the sixth step sends the latest", step, 182, {18}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Advancing runs the host's own timers before the pointer moves on. In the row at rest a timer
    // step still finds the pointer at 174 from the row before and sends 174 - 164 = 10.
    host.platform.mainQueue().advance(r.after);
    host.step(host.screenOf(Point{r.x, 227}));
    std::vector<double> sent;
    for (const Json& m : host.receivedOf("cursorTrack")) sent.push_back(m["dx"].get<double>());
    EXPECT_EQ(sent, r.sent);
    host.clear();
  }
  // Leaving the range right after a post is said at once.
  host.platform.mainQueue().advance(step);
  // One step after the post of 18 a new offset would have to wait, but the end of tracking does
  // not.
  host.step(host.screenOf(Point{500, 30}));
  EXPECT_EQ(host.received(), (std::vector<Json>{Json{{"type", "cursorTrack"}, {"active", false}}}));
}

TEST(CursorTracking, RangeIsJudgedInSubjectSizes) {
  const struct {
    const char* name;
    Rect subject;
    Point pointer;  // page coordinates
    bool tracks;
  } cases[] = {
      // Body centre (155, 250), size 100: 0.96 reaches 96 to the right.
      {"inside the range", Rect{100, 200, 100, 100}, Point{155 + 95.9, 250}, true},
      {"just outside", Rect{100, 200, 100, 100}, Point{155 + 96.1, 250}, false},
      // 60 x 40 counts as 80: body centre (133, 220), range 76.8.
      {"a small subject counts as 80", Rect{100, 200, 60, 40}, Point{133 + 76.7, 220}, true},
      {"and no more", Rect{100, 200, 60, 40}, Point{133 + 76.9, 220}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    reportSubject(host, c.subject);
    host.clear();
    // One step on a fresh host is enough, since the first post does not wait. For the small
    // subject even the longer side would give a range of just 60 x 0.96 = 57.6, so tracking at
    // 76.7 shows the minimum size at work.
    host.step(host.screenOf(c.pointer));
    EXPECT_EQ(host.receivedOf("cursorTrack").size(), c.tracks ? 1u : 0u);
  }
}

TEST(CursorTracking, EndsAwayFromTheCatOnTheBubbleAndWithTheWheel) {
  PetHost host;
  reportSubject(host);
  Point near = host.screenOf(Point{170, 230});
  const Json off{{"type", "cursorTrack"}, {"active", false}};

  host.step(near);
  host.clear();
  // About 409 from the body centre (155, 250), against a range of 96.
  host.step(host.screenOf(Point{500, 30}));
  EXPECT_EQ(host.received(), (std::vector<Json>{off}));
  EXPECT_FALSE(host.cat().wantsFullFrameRate());
  host.step(host.screenOf(Point{500, 31}));
  EXPECT_EQ(host.received(), (std::vector<Json>{off}));  // said once

  // The bubble over the cat.
  host.post(Json{{"type", "bubbleVisibility"}, {"visible", true}, {"rect", PetHost::rectJson(Rect{150, 210, 40, 40})}});
  // The pointer is at page (170, 230), inside the bubble's (150, 210) to (190, 250), so the bubble
  // wins over the cat. The one message counted is still the earlier end.
  host.step(near);
  EXPECT_THAT(host.receivedOf("cursorTrack"), SizeIs(1));
  host.post(Json{{"type", "bubbleVisibility"}, {"visible", false}});
  host.step(near);
  EXPECT_THAT(host.receivedOf("cursorTrack"), SizeIs(2));

  // A context menu ends it; the open wheel keeps it off.
  Point cat = host.screenOf(Point{150, 250});  // on the reported subject
  host.press(cat, 3);
  host.release(cat, 3);
  EXPECT_EQ(host.receivedOf("cursorTrack").back(), off);
  host.openWheel(Rect{300, 100, 480, 500}, Rect{468, 194, 144, 156}, {});
  host.clear();
  // The point is inside the cat area of the open wheel, 468 to 612 by 194 to 350, so distance is
  // not what keeps tracking off.
  host.step(host.screenOf(Point{520, 250}));
  EXPECT_THAT(host.receivedOf("cursorTrack"), IsEmpty());
}

TEST(CursorTracking, ATrackingCatIsEasierToGrabUnlessTheWheelIsOpen) {
  PetHost host;
  Rect idle = host.cat().petHitRect();
  host.step(host.screenOf(host.catCentre()));
  // The growth is uneven: 10 on the left and 28 - 10 = 18 on the right, 14 at minY and 16 - 14 = 2
  // at the other end. Prone changes these to 8, 14, 16 and 2.
  EXPECT_EQ(host.cat().petHitRect(), (Rect{idle.minX() - 10, idle.minY() - 14, idle.width() + 28, idle.height() + 16}));
  host.post(Json{{"type", "status"}, {"payload", {{"postureState", "prone"}}}});
  EXPECT_EQ(host.cat().petHitRect(), (Rect{idle.minX() - 8, idle.minY() - 16, idle.width() + 22, idle.height() + 18}));
}

TEST(CursorTracking, NeverInSelfTestNorBeforeThePageIsReady) {
  PetHost::Options options;
  options.args = {"--self-test", "/nonexistent.js"};
  PetHost host(options);
  Point cat = host.screenOf(host.catCentre());
  // On the cat's middle an ordinary host begins tracking with this step, as the next test shows.
  host.step(cat);
  EXPECT_FALSE(host.window().ignoresMouseEvents());  // click-through still switches
  EXPECT_THAT(host.receivedOf("cursorTrack"), IsEmpty());
}

TEST(CursorTracking, ADragEndsIt) {
  PetHost host;
  Point cat = host.screenOf(host.catCentre());
  // No subject has been reported here, so tracking must also work without the page's rectangle.
  host.step(cat);
  ASSERT_THAT(host.receivedOf("cursorTrack"), SizeIs(1));
  host.press(cat);
  host.step(cat, 1);
  EXPECT_THAT(host.receivedOf("cursorTrack"), SizeIs(1));  // a press alone keeps it
  host.dragTo(Point{cat.x + 10, cat.y});
  host.step(Point{cat.x + 10, cat.y}, 1);
  EXPECT_EQ(host.receivedOf("cursorTrack").back(), (Json{{"type", "cursorTrack"}, {"active", false}}));
}

TEST(PointerChecks, NeededWhileSomethingCanChangeWithoutMotion) {
  PetHost host;
  Point far = host.screenOf(Point{20, 20});
  Point cat = host.screenOf(host.catCentre());
  host.step(far);
  EXPECT_FALSE(host.cat().needsPointerChecks());
  host.step(cat);  // tracking
  EXPECT_TRUE(host.cat().needsPointerChecks());
  host.step(far);
  EXPECT_FALSE(host.cat().needsPointerChecks());
  host.press(cat);  // a release may be missed
  EXPECT_TRUE(host.cat().needsPointerChecks());
  host.release(cat);
  host.step(far);
  EXPECT_FALSE(host.cat().needsPointerChecks());
  host.cat().setPaw(Point{900, 300});  // moved under a still pointer
  EXPECT_TRUE(host.cat().needsPointerChecks());
  // One step judges the new place and settles it.
  host.step(far);
  EXPECT_FALSE(host.cat().needsPointerChecks());
  host.openWheel(Rect{300, 100, 480, 500}, Rect{468, 194, 144, 156}, {});
  host.step(far);
  // A step does not settle this one: with the wheel open the need remains after it.
  EXPECT_TRUE(host.cat().needsPointerChecks());
}

TEST(PointerChecks, APanelMovedFarFromThePointerNeedsNoStep) {
  // A walk moves the panel under a pointer that holds still where the cat's
  // middle is with the paw at (320, 300).
  const struct {
    const char* name;
    Point paw;
    bool needed;
  } cases[] = {
      {"a step along, far from the pointer", Point{960, 300}, false},
      {"the cat walked under the pointer", Point{320, 300}, true},
      {"the pointer within the tracking range beside it", Point{430, 300}, true},
      {"half the panel past the screen's right edge", Point{1420, 300}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    // Placed here first to work out the pointer's screen point, which is kept when the cat leaves.
    host.cat().setPaw(Point{320, 300});
    const Point pointer = host.screenOf(host.catCentre());
    host.cat().setPaw(Point{900, 300});
    host.platform.pointerState.at = pointer;
    // Judges the pointer with the paw at 900, some 580 away, so each row starts with nothing to
    // check and its own move causes whatever need follows.
    host.cat().updateMousePassthrough(true);
    ASSERT_FALSE(host.cat().needsPointerChecks());
    host.cat().setPaw(c.paw);
    // In the last row the pointer is 1100 away, so it is the screen's edge and not the pointer
    // that asks for a step.
    EXPECT_EQ(host.cat().needsPointerChecks(), c.needed);
  }
}

}  // namespace
}  // namespace vobbin::test
