// The shared window rules against the fake platform.
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "unit/platform/window_rules.h"

namespace vobbin::test {
namespace {

class FakeRig final : public rules::Rig {
 public:
  platform::Platform& platform() override { return platform_; }
  void click(platform::Window& window, unsigned button, Point at, int delayMs) override {
    auto& fake = dynamic_cast<platform::fake::FakeWindow&>(window);
    time_ += static_cast<uint32_t>(delayMs);
    fake.userPress(button, at, time_);
    fake.userRelease(button, at, time_ + 20);
  }
  bool waitFor(const std::function<bool()>& done) override { return done(); }

 private:
  platform::fake::FakePlatform platform_;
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

}  // namespace
}  // namespace vobbin::test
