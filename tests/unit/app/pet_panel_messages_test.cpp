// The pet page's messages about the bubble, the subject, animations, the
// presentation, the size and the wheel, and the night lock's changes.
#include <gmock/gmock.h>

#include <limits>

#include "unit/app/pet_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// JSON text cannot carry a NaN, but a Json value built in memory can, and that is how it reaches
// the number checks below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whether the panel takes events at a page point, which is what the bubble
// and the subject change.
bool takesEventsAt(PetHost& host, Point page) {
  host.step(host.screenOf(page));
  return !host.window().ignoresMouseEvents();
}

TEST(BubbleMessage, VisibleWithItsRectangleOrTheDefault) {
  const Point inRect{150, 100}, inDefaultOnly{252, 190};  // default: x 102..402, y 55..200
  // Two probes tell the three outcomes apart. The given rectangle spans x 100..300 and y 60..140,
  // so it holds (150, 100) but not (252, 190); the default holds both; a hidden bubble holds
  // neither.
  const struct {
    const char* name;
    Json message;
    bool atRect, atDefault;
  } cases[] = {
      {"visible with a rect", {{"visible", true}, {"rect", {{"left", 100}, {"top", 60}, {"width", 200}, {"height", 80}}}}, true, false},
      {"a zero width is no rect: the default", {{"visible", true}, {"rect", {{"left", 10}, {"top", 10}, {"width", 0}, {"height", 20}}}}, true, true},
      {"a string member is no rect", {{"visible", true}, {"rect", {{"left", "100"}, {"top", 60}, {"width", 200}, {"height", 80}}}}, true, true},
      {"a NaN member is no rect", {{"visible", true}, {"rect", {{"left", kNaN}, {"top", 60}, {"width", 200}, {"height", 80}}}}, true, true},
      {"a negative height is no rect", {{"visible", true}, {"rect", {{"left", 100}, {"top", 60}, {"width", 200}, {"height", -80}}}}, true, true},
      {"hidden, with a rect", {{"visible", false}, {"rect", {{"left", 100}, {"top", 60}, {"width", 200}, {"height", 80}}}}, false, false},
      {"visible not a boolean: hidden", {{"visible", 1}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    Json body = c.message;
    body["type"] = "bubbleVisibility";
    host.post(body);
    EXPECT_EQ(takesEventsAt(host, inRect), c.atRect);
    EXPECT_EQ(takesEventsAt(host, inDefaultOnly), c.atDefault);
  }
}

// A subject is measured in page points, so it fits just the panel size it was measured at. A
// difference of 1 on each side is still taken, 503 x 414 for 504 x 413, but one of 2 is not.
TEST(SubjectMessage, TakenOnlyForThePresentViewportAndCutToIt) {
  // The panel is 504 x 413.
  const struct {
    const char* name;
    Json viewport;
    Json rect;
    // What lies outside the view is cut off: x 480..580 ends at 504, which leaves a width of 24,
    // and y -10..30 starts at 0, which leaves a height of 30.
    std::optional<Rect> subject;  // none: the cat area stays
  } cases[] = {
      {"measured at this size", {{"viewportWidth", 504}, {"viewportHeight", 413}},
       {{"left", 10}, {"top", 20}, {"width", 30}, {"height", 40}}, Rect{10, 20, 30, 40}},
      {"within 1.1", {{"viewportWidth", 503}, {"viewportHeight", 414}},
       {{"left", 10}, {"top", 20}, {"width", 30}, {"height", 40}}, Rect{10, 20, 30, 40}},
      {"2 off", {{"viewportWidth", 502}, {"viewportHeight", 413}}, {{"left", 10}, {"top", 20}, {"width", 30}, {"height", 40}},
       std::nullopt},
      {"no height", {{"viewportWidth", 504}}, {{"left", 10}, {"top", 20}, {"width", 30}, {"height", 40}}, std::nullopt},
      {"a NaN width counts as absent", {{"viewportWidth", kNaN}, {"viewportHeight", 413}},
       {{"left", 10}, {"top", 20}, {"width", 30}, {"height", 40}}, std::nullopt},
      {"cut to the view", {{"viewportWidth", 504}, {"viewportHeight", 413}},
       {{"left", 480}, {"top", -10}, {"width", 100}, {"height", 40}}, Rect{480, 0, 24, 30}},
      {"wholly outside changes nothing", {{"viewportWidth", 504}, {"viewportHeight", 413}},
       {{"left", 600}, {"top", 20}, {"width", 30}, {"height", 40}}, std::nullopt},
      {"no rect", {{"viewportWidth", 504}, {"viewportHeight", 413}}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    Json body = c.viewport;
    body["type"] = "subjectBounds";
    if (!c.rect.is_null()) body["rect"] = c.rect;
    host.post(body);
    EXPECT_EQ(host.cat().petHitRect(), c.subject.value_or(host.cat().catRect()));
  }
}

TEST(SubjectMessage, FollowsAResizeAtItsScaleAndIsDroppedAtAnother) {
  PetHost host;
  Json body = host.viewport();
  body.update(Json{{"type", "subjectBounds"}, {"rect", {{"left", 180}, {"top", 200}, {"width", 100}, {"height", 100}}}});
  host.post(body);
  // Presenting widens the panel by 120: the subject moves right by 60.
  host.post(Json{{"type", "runPresentation"}, {"active", true}, {"width", 600}});
  EXPECT_EQ(host.cat().petHitRect(), (Rect{240, 200, 100, 100}));
  host.post(Json{{"type", "resizePet"}, {"scale", 1.2}});
  // The old measurement is not scaled along: at 1.2 it is dropped, and the cat area serves as the
  // hit rectangle again.
  EXPECT_EQ(host.cat().petHitRect(), host.cat().catRect());
}

TEST(ActivityMessages, AnimationAndPresentationAskForTheFrameRate) {
  PetHost host;
  auto& process = host.platform.process;
  host.post(Json{{"type", "animationActivity"}, {"active", "yes"}});
  EXPECT_EQ(process.activeActivities(), 0);
  host.post(Json{{"type", "animationActivity"}, {"active", true}});
  EXPECT_EQ(process.activeActivities(), 1);
  host.post(Json{{"type", "animationActivity"}, {"active", false}});
  EXPECT_EQ(process.activeActivities(), 0);
  host.post(Json{{"type", "runPresentation"}, {"active", true}});
  EXPECT_EQ(process.activeActivities(), 1);
  // A message without active is not read as false; otherwise the activity would end here and the
  // count would fall to 0.
  host.post(Json{{"type", "runPresentation"}});  // dropped
  EXPECT_EQ(process.activeActivities(), 1);
  host.post(Json{{"type", "runPresentation"}, {"active", false}});
  EXPECT_EQ(process.activeActivities(), 0);
}

TEST(PresentationMessage, WidthAndFootprintAreClampedOrDefaulted) {
  const struct {
    const char* name;
    Json message;
    // The width is held between 480 and 640: 10 gives 480 + 24 = 504, and 1000 gives 640 + 24 =
    // 664.
    double panelWidth;  // s x presentationWidth + 24
    // The area is centred and then shifted, starting from the resting cat at y 194 with a height
    // of 156. With hitTop held at -132 it begins at 194 - 132 = 62 and is 156 + 132 = 288 high.
    // The other limits show in the same way: hitWidth 144 to 640, hitTop at most 0, hitBottom 0 to
    // 48, hitOffsetX -160 to 160.
    Rect catArea;       // the footprint's hit rectangle in that panel
  } cases[] = {
      {"defaults", {{"active", true}}, 504, Rect{108, 170, 288, 180}},
      {"width 1000 and hitTop -500 are clamped", {{"active", true}, {"width", 1000}, {"hitTop", -500}}, 664,
       Rect{188, 62, 288, 288}},
      {"lower bounds", {{"active", true}, {"width", 10}, {"hitWidth", 1}, {"hitBottom", -5}, {"hitOffsetX", -999}},
       504, Rect{(504 - 144) / 2.0 - 160, 170, 144, 180}},
      {"upper bounds", {{"active", true}, {"hitWidth", 9999}, {"hitTop", 50}, {"hitBottom", 99}, {"hitOffsetX", 999}},
       504, Rect{(504 - 640) / 2.0 + 160, 194, 640, 204}},
      {"strings count as absent", {{"active", true}, {"width", "600"}, {"hitWidth", "200"}}, 504, Rect{108, 170, 288, 180}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    Json body = c.message;
    body["type"] = "runPresentation";
    host.post(body);
    EXPECT_EQ(host.window().frame().size, (Size{c.panelWidth, 413}));
    EXPECT_EQ(host.cat().catRect(), c.catArea);
  }
}

TEST(ResizeMessage, ScaleBetween075And15BothEndsIncluded) {
  const struct {
    Json scale;
    // A scale out of range is ignored and not moved to the nearest bound, so 0.74 and 1.51 leave
    // the host at its starting scale of 1.
    double expected;
  } cases[] = {{0.75, 0.75}, {1.5, 1.5}, {0.74, 1}, {1.51, 1}, {"1.2", 1}, {nullptr, 1}, {kNaN, 1}, {true, 1}};
  for (const auto& c : cases) {
    // dump() writes a NaN as null, so the null case and the NaN case have the same trace.
    SCOPED_TRACE(c.scale.dump());
    PetHost host;
    Json body{{"type", "resizePet"}};
    if (!c.scale.is_null()) body["scale"] = c.scale;
    host.post(body);
    EXPECT_EQ(host.cat().scale(), c.expected);
  }
}

TEST(ResizeMessage, TheCatKeepsItsFeetWhereTheyAre) {
  for (double scale : {0.75, 1.5}) {
    SCOPED_TRACE(scale);
    PetHost host;
    host.post(Json{{"type", "resizePet"}, {"scale", scale}});
    // The panel is laid out around the paw, which stands at half its width. At 1.5 it is 744 wide
    // with the paw 87 up, so the origin moves to (700 - 372, 300 - 87) = (328, 213) while the paw
    // stays.
    EXPECT_EQ(host.cat().pawPoint(), (Point{700, 300}));
    EXPECT_THAT(host.receivedOf("menuViewport"), SizeIs(1));
  }
}

TEST(WheelMessages, OpenAndCloseOnceWithTheirSession) {
  PetHost host;
  auto visibility = [&](Json visible, Json session) {
    host.post(Json{{"type", "wheelVisibility"}, {"visible", visible}, {"session", session}});
  };
  visibility(true, "1");  // a session must be an integer
  // This double is 2^65, a whole number but too large for a 64-bit integer. Converting it
  // unchecked is undefined in C++, so its range has to be tested first.
  visibility(true, 9223372036854775807.0 * 4);
  visibility(1, 1);
  EXPECT_FALSE(host.cat().wheelOpen());
  visibility(true, 1);
  ASSERT_TRUE(host.cat().wheelOpen());
  // The paw now stands away from home. If the second opening were taken, it would record (900,
  // 300) as the home, and closing would not bring the cat back to (700, 300).
  host.cat().setPaw(Point{900, 300});
  visibility(true, 2);  // already open: dropped, the home stays
  // The close carries session 2 although 1 opened the wheel, and it closes the wheel all the same.
  visibility(false, 2);
  EXPECT_FALSE(host.cat().wheelOpen());
  EXPECT_EQ(host.cat().pawPoint(), (Point{700, 300}));
  visibility(false, 2);  // already closed
  EXPECT_FALSE(host.cat().wheelOpen());
}

TEST(WheelMessages, GeometryIsTakenForTheOpenSessionAndAnnouncedOnce) {
  const Json extent{{"left", 300}, {"top", 100}, {"width", 480}, {"height", 500}};
  const Json subject{{"left", 468}, {"top", 194}, {"width", 144}, {"height", 156}};
  // The probe point (400, 160) lies in this button but outside the subject, which starts at x 468,
  // so the subject alone would not make the panel take events there.
  const Json button{{"left", 380}, {"top", 150}, {"width", 60}, {"height", 40}};
  auto rects = [&](size_t n) { return Json(std::vector<Json>(n, button)); };
  const struct {
    const char* name;
    // A null erases the member from the sound message; another value replaces it.
    Json change;  // members over a sound message
    bool taken;
  } cases[] = {
      {"8 rects", {{"rects", rects(8)}}, true},
      {"9 rects", {{"rects", rects(9)}}, false},
      {"another session", {{"session", 2}}, false},
      {"no session", {{"session", nullptr}}, false},
      {"a viewport off by 2", {{"viewportWidth", 1078}}, false},
      {"no extent", {{"extent", nullptr}}, false},
      {"a subject with no size", {{"subject", {{"left", 1}, {"top", 1}, {"width", 0}, {"height", 1}}}}, false},
      {"a rect with a string member makes the list unreadable",
       {{"rects", {button, {{"left", "1"}, {"top", 1}, {"width", 1}, {"height", 1}}}}}, false},
      {"a rect with no size is skipped", {{"rects", {{{"left", 1}, {"top", 1}, {"width", 0}, {"height", 1}}, button}}}, true},
      {"rects not a list", {{"rects", button}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    host.post(Json{{"type", "wheelVisibility"}, {"visible", true}, {"session", 1}});
    // The viewport is read after the wheel is opened, because opening resizes the panel to 1080 x
    // 643. A size taken earlier would not match, and the geometry would be refused.
    Json body = host.viewport();
    body.update(Json{{"type", "wheelGeometry"}, {"session", 1}, {"extent", extent}, {"subject", subject}, {"rects", rects(1)}});
    for (auto& [key, value] : c.change.items()) {
      if (value.is_null()) {
        body.erase(key);
      } else {
        body[key] = value;
      }
    }
    host.post(body);
    EXPECT_EQ(host.receivedOf("wheelPositioned").size(), c.taken ? 1u : 0u);
    EXPECT_EQ(takesEventsAt(host, Point{400, 160}), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(host.cat().petHitRect(), (Rect{468, 194, 144, 156}));  // the wheel's subject
    host.post(body);
    EXPECT_THAT(host.receivedOf("wheelPositioned"), ElementsAre(Json{{"type", "wheelPositioned"}, {"session", 1}}));
    // Closed and opened again: announced again.
    host.post(Json{{"type", "wheelVisibility"}, {"visible", false}, {"session", 1}});
    // Closing drops the button rectangles. In the closed panel (400, 160) is also clear of the cat
    // area, which ends at x 324.
    EXPECT_FALSE(takesEventsAt(host, Point{400, 160}));
    host.post(Json{{"type", "wheelVisibility"}, {"visible", true}, {"session", 1}});
    // The session is still 1, so the announcement is tied to the opening of the wheel and not to
    // the session number.
    host.post(body);
    EXPECT_THAT(host.receivedOf("wheelPositioned"), SizeIs(2));
  }
}

TEST(WheelMessages, GeometryWithoutAnOpenWheelIsDropped) {
  PetHost host;
  Json body = host.viewport();
  body.update(Json{{"type", "wheelGeometry"},
                   {"session", 1},
                   {"extent", {{"left", 0}, {"top", 0}, {"width", 10}, {"height", 10}}},
                   {"subject", {{"left", 0}, {"top", 0}, {"width", 10}, {"height", 10}}},
                   {"rects", Json::array()}});
  host.post(body);
  EXPECT_THAT(host.receivedOf("wheelPositioned"), IsEmpty());
}

// ---- the night lock ----

Json status(std::optional<bool> nightLocked) {
  Json payload{{"liveActivity", "idle"}, {"phase", {{"label", "白天陪伴"}}}};
  if (nightLocked) payload["nightLocked"] = *nightLocked;
  return Json{{"type", "status"}, {"payload", payload}};
}

TEST(NightLock, ChangesCallTheCloudOrTheOvernightFlush) {
  const struct {
    const char* name;
    bool session;
    std::vector<std::optional<bool>> statuses;
    // A host starts out unlocked, so a first true is a change and a first false is not. Going into
    // the lock schedules a sync, signed in or not. Coming out of it wakes the cloud when there is
    // a session and asks for the overnight flush when there is none, so no case has both.
    size_t schedules, wakes, flushes;
  } cases[] = {
      {"the first lock counts as a beginning", false, {true}, 1, 0, 0},
      {"a repeated status calls nothing", false, {false, false, false}, 0, 0, 0},
      {"locked then unlocked, signed out", false, {true, false}, 1, 0, 1},
      {"locked then unlocked, signed in", true, {true, false}, 1, 1, 0},
      {"a status without the member ends the lock", false, {true, std::nullopt}, 1, 0, 1},
      {"a repeated lock begins once", true, {true, true}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    host.log->cloudSession = c.session;
    for (const auto& locked : c.statuses) host.post(status(locked));
    EXPECT_EQ(host.log->scheduleSyncs.size(), c.schedules);
    EXPECT_EQ(host.log->wakeCalls.size(), c.wakes);
    EXPECT_EQ(host.log->flushCalls.size(), c.flushes);
  }
}

TEST(NightLock, TheFlushGetsTheActivityAndPhaseOfTheNewStatus) {
  PetHost host;
  host.post(status(true));
  host.post(Json{{"type", "status"}, {"payload", {{"nightLocked", false}, {"liveActivity", "stretching"}, {"phase", {{"label", "早晨"}}}}}});
  host.post(status(true));
  // This unlock comes while the first flush is still running. Its activity is a number and its
  // phase a plain string without a label, so both count as absent.
  host.post(Json{{"type", "status"}, {"payload", {{"nightLocked", false}, {"liveActivity", 3}, {"phase", "早晨"}}}});
  ASSERT_THAT(host.log->flushCalls, SizeIs(1));  // the second waits for the first
  EXPECT_EQ(host.log->flushCalls[0].liveActivity, "stretching");
  EXPECT_EQ(host.log->flushCalls[0].phaseLabel, "早晨");
  // The waiting flush starts even though the first one ended with false. It carries the newest
  // status and keeps nothing of "stretching".
  host.log->flushCalls[0].completion(false);
  ASSERT_THAT(host.log->flushCalls, SizeIs(2));  // one more once the first has ended
  EXPECT_EQ(host.log->flushCalls[1].liveActivity, std::nullopt);
  EXPECT_EQ(host.log->flushCalls[1].phaseLabel, std::nullopt);
}

TEST(NightLock, AFlushAskedForDuringAnotherRunsOnlyIfStillAwake) {
  PetHost host;
  host.post(status(true));
  host.post(status(false));
  host.post(status(true));
  host.post(status(false));
  host.post(status(true));  // asleep again when the first flush ends
  ASSERT_THAT(host.log->flushCalls, SizeIs(1));
  host.log->flushCalls[0].completion(true);
  EXPECT_THAT(host.log->flushCalls, SizeIs(1));
  // The pet was locked when the first flush ended, so the waiting request was let go. This unlock
  // is a new change and starts a flush at once, as none is running any more.
  host.post(status(false));
  EXPECT_THAT(host.log->flushCalls, SizeIs(2));
}

TEST(NightLock, TheWakeResultReachesTheChatPageWhenItIsOk) {
  const struct {
    const char* name;
    Json result;
    bool sent;
  } cases[] = {
      {"ok", {{"ok", true}, {"messages", Json::array()}, {"hasPendingSleep", true}}, true},
      {"not ok", {{"ok", false}, {"code", "session_invalid"}}, false},
      {"ok not a boolean", {{"ok", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    auto& chat = [&]() -> platform::fake::FakeWebView& {
      host.delegate->chat().makePage();
      return dynamic_cast<platform::fake::FakeWebView&>(*host.delegate->chat().bridge()->view());
    }();
    // The session has to be there before the unlock: without it the unlock would ask for a flush,
    // and wakeCalls would stay empty.
    host.log->cloudSession = true;
    host.post(status(true));
    host.post(status(false));
    ASSERT_THAT(host.log->wakeCalls, SizeIs(1));
    host.log->wakeCalls[0](c.result);
    std::vector<Json> histories;
    for (const Json& m : chat.received("VobbinChat")) {
      if (m.value("type", "") == "chatHistory") histories.push_back(m);
    }
    if (!c.sent) {
      EXPECT_THAT(histories, IsEmpty());
      continue;
    }
    Json payload = c.result;
    // The host passes the wake result on as it came, hasPendingSleep included, and adds
    // forceRefresh to it.
    payload["forceRefresh"] = true;
    EXPECT_THAT(histories, ElementsAre(Json{{"type", "chatHistory"}, {"payload", payload}}));
  }
}

}  // namespace
}  // namespace vobbin::test
