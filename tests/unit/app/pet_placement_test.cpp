// Where the pet panel stands and how big it is, on the fake platform.
#include <gmock/gmock.h>

#include <cmath>

#include "unit/app/pet_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using platform::Screen;

// The paw relative to the panel's bottom-left corner.
Point pawInPanel(PetHost& host) {
  Point paw = host.cat().pawPoint();
  Point origin = host.window().frame().origin;
  return Point{paw.x - origin.x, paw.y - origin.y};
}

TEST(PetSizes, ThePanelFollowsScaleWheelAndPresentationAroundTheSamePaw) {
  const struct {
    const char* name;
    double scale;
    Json message;  // after the scale, none when null
    Size size;
    double pawHeight;
  } cases[] = {
      {"scale 1", 1, nullptr, Size{504, 413}, 63},
      {"scale 0.75", 0.75, nullptr, Size{384, 362}, 51},
      {"scale 1.5", 1.5, nullptr, Size{744, 515}, 87},
      {"the wheel open at scale 1", 1, Json{{"type", "wheelVisibility"}, {"visible", true}, {"session", 4}},
       Size{1080, 643}, 293},
      {"presenting 600 wide", 1, Json{{"type", "runPresentation"}, {"active", true}, {"width", 600}}, Size{624, 413}, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost::Options options;
    options.scale = c.scale;
    PetHost host(options);
    if (!c.message.is_null()) host.post(c.message);
    EXPECT_EQ(host.window().frame().size, c.size);
    EXPECT_EQ(pawInPanel(host), (Point{c.size.width / 2, c.pawHeight}));
    EXPECT_EQ(host.cat().pawPoint(), (Point{700, 300}));
  }
}

TEST(PetSizes, TheCatAreaFollowsTheFootprint) {
  PetHost host;
  EXPECT_EQ(host.cat().catRect(), (Rect{180, 194, 144, 156}));
  host.post(Json{{"type", "runPresentation"}, {"active", true}, {"hitWidth", 200}, {"hitTop", -40}, {"hitOffsetX", 20}});
  // 480 wide: (504 - 200) / 2 + 20, 194 - 40, 200, 156 + 40.
  EXPECT_EQ(host.cat().catRect(), (Rect{172, 154, 200, 196}));
  host.post(Json{{"type", "runPresentation"}, {"active", false}});
  EXPECT_EQ(host.cat().catRect(), (Rect{180, 194, 144, 156}));
}

TEST(PetPlacement, AVisiblePetLargerThanTheScreenIsCentred) {
  // The visible pet is 288 x 180 at scale 1; this screen is smaller both ways.
  PetHost::Options options;
  options.screens = {Screen{Rect{0, 0, 200, 150}, Rect{0, 0, 200, 150}}};
  options.paw = Point{20, 20};
  PetHost host(options);
  for (Point to : {Point{0, 0}, Point{180, 140}}) {
    host.cat().setPaw(to);
    Point paw = host.cat().pawPoint();
    // The visible part spans x paw - 144 ... paw + 144 and y paw ... paw + 180.
    EXPECT_EQ(paw, (Point{100, 75 - 90}));
    host.cat().clampPosition();
    EXPECT_EQ(host.cat().pawPoint(), paw);
  }
}

TEST(PetPlacement, TheCurrentScreenContainsThePointElseOverlapsMost) {
  const Screen left{Rect{0, 0, 1000, 800}, Rect{0, 40, 1000, 760}};
  const Screen right{Rect{1000, 0, 1000, 800}, Rect{1000, 40, 1000, 760}};
  const Screen above{Rect{0, 800, 1000, 600}, Rect{0, 800, 1000, 600}};
  const struct {
    const char* name;
    std::vector<Screen> screens;
    Point point;
    Rect panel;
    std::optional<Screen> expected;
  } cases[] = {
      {"inside the second", {left, right}, Point{1500, 400}, Rect{0, 0, 10, 10}, right},
      {"a minimum edge belongs to the screen", {left, right}, Point{1000, 0}, Rect{0, 0, 10, 10}, right},
      {"a maximum edge does not", {left, above}, Point{500, 800}, Rect{0, 0, 10, 10}, above},
      {"outside all: the most overlapped visible frame", {left, right}, Point{5000, 5000},
       Rect{900, 100, 300, 100}, right},
      {"equal overlaps: the earlier screen", {left, right}, Point{5000, 5000}, Rect{900, 100, 200, 100}, left},
      {"no overlap at all: the first", {right, left}, Point{5000, 5000}, Rect{5000, 5000, 10, 10}, right},
      {"no screen", {}, Point{500, 400}, Rect{0, 0, 10, 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost host;
    host.platform.screenList.screens = c.screens;
    host.window().setFrame(c.panel);
    EXPECT_EQ(host.cat().currentScreen(c.point), c.expected);
  }
}

TEST(PetPlacement, SetPawClampsAgainstTheScreenThePetIsOn) {
  PetHost::Options options;
  options.screens = {Screen{Rect{0, 0, 1000, 800}, Rect{0, 0, 1000, 800}},
                     Screen{Rect{1000, 0, 1000, 800}, Rect{1000, 0, 1000, 800}}};
  options.paw = Point{500, 300};
  PetHost host(options);
  host.cat().setPaw(Point{1500, 300});
  // The visible pet (paw x +-144) stays on the left screen.
  EXPECT_EQ(host.cat().pawPoint(), (Point{1000 - 144, 300}));
  // Where there is no screen at all, nothing moves.
  host.platform.screenList.screens.clear();
  host.cat().setPaw(Point{100, 100});
  EXPECT_EQ(host.cat().pawPoint(), (Point{1000 - 144, 300}));
}

TEST(PetPlacement, TheOpenWheelMovesTheLeastThatFitsAndComesHome) {
  const struct {
    const char* name;
    Rect extent;           // page coordinates of the wheel panel (1080 x 643)
    double expectedOriginX;
  } cases[] = {
      // Paw (300, 300): the wheel panel's origin is (-240, 7).
      {"fits: no move", Rect{300, 100, 480, 500}, -240},
      {"140 over the left edge moves 140 right", Rect{100, 100, 480, 500}, -100},
      {"wider than the visible frame is centred", Rect{-200, 100, 1600, 500}, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetHost::Options options;
    options.paw = Point{300, 300};
    PetHost host(options);
    host.openWheel(c.extent, Rect{468, 194, 144, 156}, {});
    EXPECT_DOUBLE_EQ(host.window().frame().origin.x, c.expectedOriginX);
    EXPECT_DOUBLE_EQ(host.window().frame().origin.y, 7);
    host.post(Json{{"type", "wheelVisibility"}, {"visible", false}, {"session", 1}});
    EXPECT_EQ(host.window().frame().size, (Size{504, 413}));
    EXPECT_EQ(host.cat().pawPoint(), (Point{300, 300}));
  }
}

TEST(MenuViewport, SentOncePerChangeAndOnlyForAPanelOnScreen) {
  PetHost host;
  auto viewports = [&] { return host.receivedOf("menuViewport"); };
  host.cat().updateMenuViewport();
  host.cat().updateMenuViewport();
  ASSERT_THAT(viewports(), SizeIs(1));
  EXPECT_EQ(viewports()[0]["bounds"], (Json{{"left", 0}, {"top", 0}, {"right", 504}, {"bottom", 413}}));
  host.clear();

  host.window().setFrameOrigin(Point{-100, 300});
  host.cat().updateMenuViewport();
  host.cat().updateMenuViewport();
  ASSERT_THAT(viewports(), SizeIs(1));
  EXPECT_EQ(viewports()[0]["bounds"], (Json{{"left", 100}, {"top", 0}, {"right", 504}, {"bottom", 413}}));

  host.window().setFrameOrigin(Point{3000, 3000});  // off every visible frame
  host.cat().updateMenuViewport();
  host.window().setFrameOrigin(Point{-100, 300});
  host.cat().updateMenuViewport();
  EXPECT_THAT(viewports(), SizeIs(1));

  // The pointer timer refreshes it on every eighth step.
  host.window().setFrameOrigin(Point{-50, 300});
  while (host.cat().mouseTickCounter() != 7) host.cat().mouseTick();
  EXPECT_THAT(viewports(), SizeIs(1));
  host.cat().mouseTick();
  EXPECT_THAT(viewports(), SizeIs(2));
}

TEST(MenuViewport, NotBeforeThePageIsReady) {
  platform::fake::FakePlatform platform;
  TempDir dir;
  platform.process.env["VOBBIN_TEST_DATA_DIR"] = dir.path();
  auto delegate = prepareApplication(platform, recordingServices(std::make_shared<ServiceLog>()));
  platform.app.run();
  delegate->petPanel().updateMenuViewport();
  auto& view = dynamic_cast<platform::fake::FakeWebView&>(*delegate->petPage().view());
  EXPECT_THAT(view.received("VobbinHost"), IsEmpty());
}

// A cat standing on a window 100 points above the floor is saved, and the
// application starts again at the same scale: the launch finds the paw
// within the 40-point snap of that window's top, and the page's resize after
// the boot (which moves every surface's ends) leaves it standing there.
TEST(SavedPosition, ACatOnAWindowStandsThereAgainAfterARelaunch) {
  const double floorY = 8;  // no dock strip: the floor is 8 above the edge
  const RoamWindow window{1, Rect{300, -200, 800, 200 + floorY + 100}};
  // The same window on the fake desktop (top-left origin, 900 high).
  const auto entry =
      platform::WindowInfo{1, 100, std::string("Files"), 0, Rect{300, 900 - window.rect.maxY(), 800, window.rect.height()}}
          .entry();
  for (double scale : {0.75, 1.0, 1.5}) {
    SCOPED_TRACE(scale);
    PetHost::Options first;
    first.windows = {entry};
    first.scale = scale;
    first.paw = Point{700, floorY + 100};
    Json saved;
    {
      PetHost host(first);
      ASSERT_TRUE(host.delegate->roaming().selectedSurface());
      EXPECT_EQ(host.delegate->roaming().selectedSurface()->id, "window:1");
      host.platform.app.terminate();  // the shutdown saves the position
      saved = host.platform.defaults.standardDomain->values;
    }
    PetHost::Options again;
    again.windows = {entry};
    again.scale = scale;
    again.paw.reset();
    again.defaults = saved;
    PetHost host(again);
    Point paw = host.cat().pawPoint();
    EXPECT_NEAR(paw.x, 700, 1);
    EXPECT_DOUBLE_EQ(paw.y, floorY + 100);
    ASSERT_TRUE(host.delegate->roaming().selectedSurface());
    EXPECT_EQ(host.delegate->roaming().selectedSurface()->id, "window:1");
  }
}

TEST(SavedPosition, TheOpenWheelSavesItsHome) {
  PetHost host;
  host.openWheel(Rect{300, 100, 480, 500}, Rect{468, 194, 144, 156}, {});
  host.cat().saveOrigin();
  auto& defaults = *host.platform.defaults.standardDomain;
  EXPECT_EQ(defaults.doubleValue("windowPawX"), 700);
  EXPECT_EQ(defaults.doubleValue("windowOriginX"), 700 - 252);  // of the closed panel
  EXPECT_EQ(defaults.doubleValue("windowOriginY"), 300 - 63);
}

}  // namespace
}  // namespace vobbin::test
