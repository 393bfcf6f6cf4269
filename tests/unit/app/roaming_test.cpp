// Roaming in the host on the fake desktop: scripted windows and screens,
// the host's timers on virtual time, the pet page's messages.
#include <unistd.h>

#include <gmock/gmock.h>

#include "unit/app/host_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A little over one walk step: exactly one step timer fires.
constexpr double kStep = 0.02;
constexpr double kFloorY = 8;  // the fake screen has no strip at its bottom

// Plays both the page and the desktop: messages go in through post and test, pump lets the host's
// timers run, and walkMessages reads what came back. Reading empties the record, so a test sees
// each message once.
class RoamingHostTest : public HostTest {
 protected:
  // A self-test launch (without a script) so that "roamTest" is taken, with a
  // ready page and a wide window whose top edge is at y 400 on screen.
  void SetUp() override {
    // Added before the launch, so the window is there from the host's start. Bounds count down
    // from the top of a screen 900 high: 900 - 500 = 400.
    window(21, Rect{100, 500, 1200, 300});
    launch({"--self-test"});
    pet().postFromPage(Json{{"type", "ready"}});
  }

  // The defaults describe a window the cat may stand on; the entry rule test departs from them one
  // at a time.
  void window(int64_t number, Rect bounds, std::optional<int64_t> pid = 100, int layer = 0,
              std::optional<std::string> owner = std::string("Files")) {
    platform.windows.windows.push_back(platform::WindowInfo{number, pid, std::move(owner), layer, bounds}.entry());
  }
  void post(Json body) { pet().postFromPage(body); }
  void test(Json body) {
    body["type"] = "roamTest";
    post(body);
  }
  void pump(double seconds) { platform.mainQueue().advance(seconds); }
  Point paw() { return delegate->petPanel().pawPoint(); }
  // The walk messages sent since the last call.
  std::vector<Json> walkMessages() {
    std::vector<Json> out;
    for (auto& m : sent(pet(), "VobbinHost")) {
      if (m["type"].get<std::string>().rfind("roam", 0) == 0) out.push_back(m);
    }
    // This drops the other messages as well, so a test that wants those has to read them with sent
    // first.
    clearSent(pet());
    return out;
  }
  // Unread messages are thrown away first, so walk messages must be checked before asking for the
  // state. The result is null if no answer came.
  Json state() {
    clearSent(pet());
    test({{"command", "snapshot"}});
    auto messages = walkMessages();
    return messages.empty() ? Json() : messages.back();
  }
  // Stands on window 21's top and walks: "window", "now", the page's answers.
  uint64_t walkOnTheWindow() {
    test({{"command", "window"}});
    walkMessages();
    test({{"command", "now"}});
    EXPECT_EQ(walkMessages().front(), (Json{{"type", "roamNowRequest"}}));
    post({{"type", "roamReady"}, {"now", true}});
    pump(kStep);
    auto started = walkMessages();
    EXPECT_EQ(started.size(), 1u);
    // An ASSERT needs a function that returns void, so a missing start is recorded by the EXPECT
    // above and the function leaves before started[0] is used.
    if (started.empty()) return 0;
    EXPECT_EQ(started[0]["type"], "roamStart");
    uint64_t sequence = started[0]["sequence"];
    post({{"type", "roamAck"}, {"sequence", sequence}});
    return sequence;
  }
};

TEST_F(RoamingHostTest, TheDesktopsWindowsPassTheEntryRules) {
  // Each of the added windows fails for one reason: this process owns it, the owner is the Dock,
  // the layer is not 0, there is no process, or the bounds are not a rectangle.
  window(22, Rect{100, 200, 1200, 100}, static_cast<int64_t>(::getpid()));
  window(23, Rect{100, 200, 1200, 100}, 100, 0, std::string("Dock"));
  window(24, Rect{100, 200, 1200, 100}, 100, 3);
  window(25, Rect{100, 200, 1200, 100}, std::nullopt);
  platform.windows.windows.push_back(Json{{"windowNumber", 26}, {"layer", 0}, {"ownerPid", 100}, {"bounds", "wide"}});
  pump(0.25);
  std::vector<std::string> ids;
  // Kept in a variable because operator[] returns a reference into it; before C++23, looping over
  // state()["availableSurfaces"] directly would read a destroyed object.
  const Json snapshot = state();
  for (const auto& s : snapshot["availableSurfaces"]) ids.push_back(s["id"]);
  EXPECT_THAT(ids, ElementsAre("bottom", "window:21"));
}

TEST_F(RoamingHostTest, SnapStandsOnATopWithinFortyPoints) {
  const struct {
    const char* name;
    double above;  // the window's top above the paw
    std::string surface;
    // For the window row this is relative to the starting 300, so -30 means 270; for the floor it
    // is the height itself.
    double pawY;
  } cases[] = {{"30 below the paw", -30, "window:31", -30}, {"50 below the paw", -50, "bottom", kFloorY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test({{"command", "place"}, {"x", 700}, {"y", 300}});
    platform.windows.windows.clear();
    // Top-left bounds: the top edge at screen y 300 + above.
    window(31, Rect{100, 900 - (300 + c.above), 1200, 100});
    // No time passes between the change of the list and this call, so the snap has to read the
    // windows afresh. A top at 270 is within forty of the paw; one at 250 is not, and the floor
    // takes the cat.
    delegate->roaming().snapToSurface();
    EXPECT_EQ(delegate->roaming().selectedSurface().has_value(), true);
    Json s = state();
    EXPECT_EQ(s["surfaceID"], c.surface);
    EXPECT_EQ(paw().y, c.surface == "bottom" ? kFloorY : 300 + c.pawY);
  }
}

TEST_F(RoamingHostTest, AWindowThatSlidesAPointMidWalkSendsTheCatToTheFloor) {
  const uint64_t sequence = walkOnTheWindow();
  const Point before = paw();
  pump(0.5);
  const Point walked = paw();
  EXPECT_EQ(walked.y, 400) << "walking the top";
  EXPECT_LT(walked.x, before.x) << "the panel moves left, the only side with room";

  auto moved = platform.windows.windows;
  // Bounds grow downwards, so the top edge is now at 399 and the walk's surface at 400 no longer
  // exists, although the window does.
  moved[0]["bounds"]["Y"] = 501;  // one point lower
  platform.windows.userChanged(moved);
  pump(0.25);
  EXPECT_THAT(walkMessages(), ElementsAre(Json{{"type", "roamStop"}, {"sequence", sequence}, {"immediate", true}}));
  EXPECT_FALSE(panel().visible);
  const Point held = paw();
  // Twice the half second after which a host with roaming switched off settles by itself; with
  // roaming on it goes on waiting for the page.
  pump(1);
  EXPECT_EQ(paw(), held) << "no walk step while the page stops";
  EXPECT_FALSE(panel().visible);

  post({{"type", "roamStopped"}, {"sequence", sequence}});
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(paw(), (Point{held.x, kFloorY}));
  EXPECT_EQ(state()["surfaceID"], "bottom");
}

TEST_F(RoamingHostTest, ClosingTheWindowMidWalkAndSwitchingOffSettlesHalfASecondLater) {
  walkOnTheWindow();
  pump(0.5);
  walkMessages();
  platform.windows.userChanged({});
  pump(0.25);
  ASSERT_FALSE(panel().visible);
  EXPECT_EQ(walkMessages().at(0)["immediate"], true);

  delegate->roaming().toggleRoam();
  EXPECT_THAT(walkMessages(), ElementsAre(Json{{"type", "roamEnabled"}, {"enabled", false}}));
  EXPECT_FALSE(delegate->roaming().roamPlanner().enabled());
  EXPECT_EQ(delegate->services().preferences().object("roamEnabled"), Json(false));
  // The page sends no roamStopped in this test, so the time since switching off is what brings the
  // panel back: 0.4 is too soon, and the next 0.1 completes the half second.
  pump(0.4);
  EXPECT_FALSE(panel().visible);
  pump(0.1);
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(paw().y, kFloorY);

  delegate->roaming().toggleRoam();
  EXPECT_EQ(delegate->services().preferences().object("roamEnabled"), Json(true));
  EXPECT_THAT(walkMessages(), ElementsAre(Json{{"type", "roamEnabled"}, {"enabled", true}}));
}

TEST_F(RoamingHostTest, WalkNowDuringAWalkRunsOnceItHasStopped) {
  const uint64_t sequence = walkOnTheWindow();
  delegate->roaming().roamNow();
  // The page is not asked while a walk runs; the wish is kept as pendingRoamNow until the page
  // reports the stop.
  EXPECT_THAT(walkMessages(), IsEmpty());
  EXPECT_EQ(state()["pendingRoamNow"], true);
  pump(3.5);  // a walk lasts at most 3.25 s from its acknowledgement
  EXPECT_THAT(walkMessages(), ElementsAre(Json{{"type", "roamStop"}, {"sequence", sequence}}));
  post({{"type", "roamStopped"}, {"sequence", sequence}});
  EXPECT_THAT(walkMessages(), ElementsAre(Json{{"type", "roamNowRequest"}}));
}

TEST_F(RoamingHostTest, TheEdgeCommandWalksToTheFloorsEnd) {
  test({{"command", "edge"}, {"direction", "right"}});
  Json placed = walkMessages().back();
  const double floorMax = placed["availableSurfaces"][0]["maxX"];
  EXPECT_EQ(placed["surfaceID"], "bottom");
  // The command puts the cat 180 short of the end, close enough to arrive within a single walk.
  EXPECT_EQ(placed["pawX"], floorMax - 180);
  pump(kStep);
  auto started = walkMessages();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["direction"], "right");
  post({{"type", "roamAck"}, {"sequence", started[0]["sequence"]}});
  pump(3.3);
  EXPECT_EQ(paw(), (Point{floorMax, kFloorY}));
  EXPECT_EQ(walkMessages().back()["type"], "roamStop");
}

TEST_F(RoamingHostTest, SelfTestCommandsAnswerWithTheState) {
  clearSent(pet());
  test({{"command", "place"}, {"x", 640}, {"y", 500}});
  Json s = walkMessages().back();
  EXPECT_EQ(paw(), (Point{640, 500}));
  EXPECT_EQ(s["pawX"], 640);
  EXPECT_EQ(s["panelFrame"]["x"], panel().frame().origin.x);
  EXPECT_EQ(s["catRect"]["width"], delegate->petPanel().catRect().size.width);
  EXPECT_EQ(s["ignoresMouseEvents"], panel().ignoresMouseEvents());

  test({{"command", "toggle"}});
  EXPECT_EQ(walkMessages().back()["enabled"], false);
  test({{"command", "demo"}});
  EXPECT_EQ(walkMessages().back()["type"], "roamTestState");
  // These two commands bring no message whose type begins with roam, so not even the state.
  test({{"command", "wheelClick"}, {"x", 170}, {"y", 270}, {"count", 1}});
  test({{"command", "jump"}});
  EXPECT_THAT(walkMessages(), IsEmpty());
}

// Built on HostTest itself, since RoamingHostTest launches with --self-test. The page is made
// ready, so the silence comes from the missing option.
TEST_F(HostTest, RoamTestIsIgnoredOutsideSelfTest) {
  launch();
  pet().postFromPage(Json{{"type", "ready"}});
  clearSent(pet());
  pet().postFromPage(Json{{"type", "roamTest"}, {"command", "snapshot"}});
  pet().postFromPage(Json{{"type", "roamTest"}, {"command", "place"}, {"x", 10}, {"y", 10}});
  EXPECT_THAT(sentTypes(pet(), "VobbinHost"), IsEmpty());
  // Silence alone is not enough, as the command could still move the cat without an answer.
  EXPECT_NE(delegate->petPanel().pawPoint(), (Point{10, 10}));
}

TEST_F(RoamingHostTest, TheWalkStepTimerMaySleepWhileTheCatWaits) {
  PetRoaming& roaming = delegate->roaming();
  pump(kStep);  // the first step sets the wait
  EXPECT_FALSE(roaming.needsWalkSteps());
  auto next = roaming.nextWalkDeadline();
  ASSERT_TRUE(next.has_value());
  // The limit is a little under 20 because some of the wait has passed since the step that set it.
  EXPECT_GE(*next - platform.mainQueue().uptime(), 19.9);
  EXPECT_LE(*next - platform.mainQueue().uptime(), 60);

  test({{"command", "window"}});
  test({{"command", "now"}});
  post({{"type", "roamReady"}, {"now", true}});
  EXPECT_TRUE(roaming.needsWalkSteps()) << "a forced walk starts at the next step";
  pump(kStep);
  EXPECT_FALSE(roaming.needsWalkSteps()) << "waiting for the page's acknowledgement";
  // The wait for the acknowledgement has an end of its own, 4.5 seconds after the start; the
  // tolerance covers one step.
  EXPECT_NEAR(*roaming.nextWalkDeadline() - platform.mainQueue().uptime(), 4.5, 0.02);
  post({{"type", "roamAck"}, {"sequence", roaming.roamPlanner().sequence()}});
  EXPECT_TRUE(roaming.needsWalkSteps());
  pump(3.5);
  EXPECT_FALSE(roaming.needsWalkSteps()) << "stopping";
  // With no deadline left, it is the page's roamStopped and not time that moves things on.
  EXPECT_EQ(roaming.nextWalkDeadline(), std::nullopt);
}

TEST_F(RoamingHostTest, AWalkFarFromThePointerKeepsTheViewportWithoutPointerSteps) {
  platform.pointerState.at = Point{2, 890};  // the top left corner
  test({{"command", "edge"}, {"direction", "right"}});
  walkMessages();
  pump(kStep);
  auto started = walkMessages();
  ASSERT_EQ(started.size(), 1u);
  post({{"type", "roamAck"}, {"sequence", started[0]["sequence"]}});
  pump(0.5);  // the pointer steps judge the new place, then sleep
  const int queries = platform.pointerState.queries;
  pump(2.8);
  // Read before walkMessages, which would clear the viewport messages needed below.
  const auto messages = sent(pet(), "VobbinHost");
  ASSERT_EQ(walkMessages().back()["type"], "roamStop");
  EXPECT_LT(platform.pointerState.queries - queries, 8) << "about 170 walk steps moved the panel";

  // The walk kept the viewport: the last one sent is the end's, the panel past the screen's edge.
  const Rect frame = panel().frame();
  const Rect visible = platform.screenList.screens.front().visibleFrame;
  ASSERT_GT(frame.maxX(), visible.maxX());
  std::optional<Json> viewport;
  for (const Json& m : messages) {
    if (m["type"] == "menuViewport") viewport = m;
  }
  ASSERT_TRUE(viewport.has_value());
  // The bounds are in the panel's own coordinates: the right one is the distance from the panel's
  // left edge to the screen's right edge, less than the panel's width because the panel sticks
  // out.
  EXPECT_EQ((*viewport)["bounds"]["right"], visible.maxX() - frame.minX());
}

}  // namespace
}  // namespace vobbin::test
