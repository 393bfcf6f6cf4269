#include "unit/platform/window_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vobbin::test::rules {

namespace {

using platform::PointerEvent;
using platform::PointerEventType;
using platform::WindowOptions;
using platform::WindowStyle;

std::shared_ptr<platform::Window> makeWindow(Rig& rig, WindowStyle style, Rect frame) {
  WindowOptions options;
  options.style = style;
  options.contentRect = frame;
  options.title = "rules";
  return rig.platform().makeWindow(options);
}

}  // namespace

void newWindowDefaults(Rig& rig) {
  for (WindowStyle style : {WindowStyle::Panel, WindowStyle::Titled, WindowStyle::Borderless}) {
    SCOPED_TRACE(static_cast<int>(style));
    const Rect frame{120, 140, 300, 200};
    auto window = makeWindow(rig, style, frame);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->ignoresMouseEvents());
    EXPECT_FALSE(window->acceptsMouseMovedEvents());
    EXPECT_EQ(window->parentWindow(), nullptr);
    EXPECT_EQ(window->frame(), frame);
  }
}

void childWindowsFollowTheirParent(Rig& rig) {
  auto parent = makeWindow(rig, WindowStyle::Panel, Rect{100, 100, 200, 200});
  auto child = makeWindow(rig, WindowStyle::Borderless, Rect{320, 150, 100, 80});
  parent->orderFrontRegardless();
  child->orderFront();
  parent->addChildWindow(child);
  EXPECT_EQ(child->parentWindow(), parent.get());

  // Moves: the child keeps its offset, also one it took by moving itself.
  parent->setFrameOrigin({130, 80});
  EXPECT_EQ(child->frame(), (Rect{350, 130, 100, 80}));
  child->setFrameOrigin({360, 140});
  parent->setFrameOrigin({140, 90});
  EXPECT_EQ(child->frame(), (Rect{370, 150, 100, 80}));

  // Hiding the parent hides the child; showing it brings the child back.
  parent->orderOut();
  EXPECT_FALSE(child->isVisible());
  parent->orderFront();
  EXPECT_TRUE(child->isVisible());
  // A child hidden on its own stays hidden when the parent shows again.
  child->orderOut();
  parent->orderOut();
  parent->orderFront();
  EXPECT_FALSE(child->isVisible());

  // A removed child no longer follows.
  child->orderFront();
  parent->removeChildWindow(*child);
  EXPECT_EQ(child->parentWindow(), nullptr);
  parent->setFrameOrigin({0, 0});
  parent->orderOut();
  EXPECT_EQ(child->frame(), (Rect{370, 150, 100, 80}));
  EXPECT_TRUE(child->isVisible());
}

void clickCountsFromTimeAndDistance(Rig& rig) {
  struct Press {
    unsigned button;
    double dx;    // from the case's first press
    int delayMs;  // after the previous press
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
    std::vector<int> counts;
  };
  // The double-click time is 400 ms and the distance 5 points.
  const Case cases[] = {
      {"single", {{1, 0, 0}}, {1}},
      {"double", {{1, 0, 0}, {1, 0, 60}}, {1, 2}},
      {"triple", {{1, 0, 0}, {1, 0, 60}, {1, 0, 60}}, {1, 2, 3}},
      {"slow second press", {{1, 0, 0}, {1, 0, 700}}, {1, 1}},
      {"within the distance", {{1, 0, 0}, {1, 3, 60}}, {1, 2}},
      {"past the distance", {{1, 0, 0}, {1, 20, 60}}, {1, 1}},
      {"other button", {{1, 0, 0}, {3, 0, 60}}, {1, 1}},
      {"right double", {{3, 0, 0}, {3, 0, 60}}, {1, 2}},
  };
  auto panel = makeWindow(rig, WindowStyle::Panel, Rect{200, 200, 500, 200});
  std::vector<PointerEvent> events;
  panel->setPointerHandler([&](const PointerEvent& e) {
    events.push_back(e);
    return true;
  });
  panel->orderFrontRegardless();
  double x = 220;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // Each case starts far from the last press, so it begins a new count.
    for (const auto& press : c.presses) rig.click(*panel, press.button, Point{x + press.dx, 300}, press.delayMs);
    size_t expected = 2 * c.presses.size();
    ASSERT_TRUE(rig.waitFor([&] { return events.size() >= expected; })) << events.size();
    std::vector<int> downs, ups;
    for (const auto& e : events) {
      bool down = e.type == PointerEventType::LeftDown || e.type == PointerEventType::RightDown;
      (down ? downs : ups).push_back(e.clickCount);
    }
    EXPECT_EQ(downs, c.counts);
    EXPECT_EQ(ups, c.counts) << "a release carries the count of its press";
    EXPECT_EQ(events.front().location, (Point{x, 300}));
    x += 55;
  }
}

}  // namespace vobbin::test::rules
