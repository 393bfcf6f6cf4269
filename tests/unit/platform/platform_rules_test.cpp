// The shared window rules against the fake platform.
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "unit/platform/window_rules.h"

namespace vobbin::test {
namespace {

// Runs the shared window rules on the fake platform, with simulated clicks and a simulated clock.
class FakeRig final : public rules::Rig {
 public:
  platform::Platform& platform() override { return platform_; }
  void click(platform::Window& window, unsigned button, Point at, int delayMs) override {
    auto& fake = dynamic_cast<platform::fake::FakeWindow&>(window);
    // The delay counts from press to press: the release is stamped 20 ms later but does not
    // advance time_.
    time_ += static_cast<uint32_t>(delayMs);
    fake.userPress(button, at, time_);
    fake.userRelease(button, at, time_ + 20);
  }
  // Asks once and does not wait, so events must have been delivered by the time click returns.
  bool waitFor(const std::function<bool()>& done) override { return done(); }

 private:
  platform::fake::FakePlatform platform_;
  // A uint32_t wraps at 4,294,967,296, 96 ms after this value. In the click count rule the
  // "triple" case presses at 4,294,967,260 and then at 24, which still has to count as 60 ms
  // apart.
  uint32_t time_ = 4'294'967'200u;  // the toolkit's clock wraps during the cases
};

TEST(FakeWindowRules, NewWindowDefaults) {
  FakeRig rig;
  rules::newWindowDefaults(rig);
}

TEST(FakeWindowRules, ChildWindowsFollowTheirParent) {
  FakeRig rig;
  rules::childWindowsFollowTheirParent(rig);
}

TEST(FakeWindowRules, ClickCountsFromTimeAndDistance) {
  FakeRig rig;
  rules::clickCountsFromTimeAndDistance(rig);
}

TEST(PointerEvents, MovesReachTheHandlerOnlyWhenAcceptedAndCarryTheirPagePoint) {
  platform::fake::FakePlatform fake;
  platform::WindowOptions options;
  options.style = platform::WindowStyle::Panel;
  // Screen y grows upwards, so the content's top edge is at 200 + 400 = 600. The screen point
  // {160, 590} is then the page point {60, 10}.
  options.contentRect = Rect{100, 200, 300, 400};
  auto window = std::dynamic_pointer_cast<platform::fake::FakeWindow>(fake.makeWindow(options));
  std::vector<platform::PointerEvent> seen;
  // Returning false declines the event. A false from userMove therefore shows that the handler was
  // asked, and a true that the window took the move itself.
  window->setPointerHandler([&](const platform::PointerEvent& e) {
    seen.push_back(e);
    return false;
  });
  // Not accepted: the move is taken and nobody sees it; a drag always is seen.
  EXPECT_TRUE(window->userMove(Point{150, 500}));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(window->userMove(Point{150, 500}, true));
  window->setAcceptsMouseMovedEvents(true);
  EXPECT_FALSE(window->userMove(Point{160, 590}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, platform::PointerEventType::LeftDragged);
  EXPECT_EQ(seen[1].type, platform::PointerEventType::Moved);
  // The page point is measured from the content's top left.
  EXPECT_EQ(seen[0].pagePoint, (Point{50, 100}));
  EXPECT_EQ(seen[1].pagePoint, (Point{60, 10}));
  // One point inside the right and bottom edges: 399 - 100 = 299 and 600 - 201 = 399.
  window->userPress(1, Point{399, 201}, 5000);
  EXPECT_EQ(seen.back().pagePoint, (Point{299, 399}));
  EXPECT_EQ(seen.back().timeMs, 5000u);
}

}  // namespace
}  // namespace vobbin::test
