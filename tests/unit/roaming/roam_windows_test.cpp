/*
 * Feeds window-list entries in JSON form to roamWindows and checks which of them survive and where
 * they end up. A well-formed entry is the starting point, and small helpers return copies of it
 * with one field replaced or removed, so a rejected case points at a single rule. The last test
 * takes its entries from the fake window list and checks several at once.
 */
#include "roaming/roam_windows.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/fake/fake_platform.h"

namespace vobbin {
namespace {

constexpr int64_t kOwnPid = 4242;
constexpr double kPrimaryTop = 900;

Json sound() {
  return platform::WindowInfo{77, 100, std::string("Files"), 0, Rect{10, 20, 300, 200}}.entry();
}

// Replaces a top-level field and works on a fresh copy, so no case can leak a change into the next
// one.
Json with(const char* key, Json value) {
  Json e = sound();
  e[key] = std::move(value);
  return e;
}

Json withBound(const char* key, Json value) {
  Json e = sound();
  e["bounds"][key] = std::move(value);
  return e;
}

Json without(const char* key) {
  Json e = sound();
  e.erase(key);
  return e;
}

TEST(RoamWindows, EntryRules) {
  // JSON numbers that no integer can hold: a layer, pid or bound carrying one must be turned down
  // before it is converted or used in arithmetic.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    Json entry;
    bool used;
  } cases[] = {
      {"a sound entry", sound(), true},
      {"layer 0 written as 0.0", with("layer", 0.0), true},
      {"no owner name", without("ownerName"), true},
      {"an owner name that is no string", with("ownerName", 5), true},
      {"an owner named like the Dock but not exactly", with("ownerName", "Dock "), true},
      {"an owner named Dock", with("ownerName", "Dock"), false},
      {"no layer", without("layer"), false},
      {"a layer above 0", with("layer", 3), false},
      {"a layer below 0", with("layer", -1), false},
      {"a layer as text", with("layer", "0"), false},
      {"a layer as a boolean", with("layer", false), false},
      {"an undefined layer", with("layer", nan), false},
      {"no pid", without("ownerPid"), false},
      {"our own pid", with("ownerPid", kOwnPid), false},
      {"our own pid as a float", with("ownerPid", double(kOwnPid)), false},
      {"a pid as text", with("ownerPid", "100"), false},
      {"an infinite pid", with("ownerPid", inf), false},
      {"no window number", without("windowNumber"), false},
      {"a window number as text", with("windowNumber", "77"), false},
      {"a fractional window number", with("windowNumber", 77.5), false},
      {"a window number beyond 64 bits", with("windowNumber", 18446744073709551615ull), false},
      {"no bounds", without("bounds"), false},
      {"bounds that are no object", with("bounds", Json::array({10, 20, 300, 200})), false},
      {"a bound as text", withBound("X", "10"), false},
      {"a bound missing", [] { Json e = sound(); e["bounds"].erase("Height"); return e; }(), false},
      {"an infinite bound", withBound("Y", inf), false},
      {"zero width", withBound("Width", 0), false},
      {"negative height", withBound("Height", -200), false},
      {"an entry that is no object", Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto used = roamWindows({c.entry}, kOwnPid, kPrimaryTop);
    ASSERT_EQ(used.size(), c.used ? 1u : 0u);
    if (c.used) {
      EXPECT_EQ(used[0].id, 77);
      // The entry's y counts down from the top of the primary screen and the result's y counts up
      // to the window's lower edge: 900 - 20 - 200 = 680. The x and the size stay as they are.
      EXPECT_EQ(used[0].rect, (Rect{10, 680, 300, 200}));
    }
  }
}

TEST(RoamWindows, TheFakeListServesEntriesAsGivenAndOrderIsKept) {
  platform::fake::FakeWindowList list;
  // Numbers 3 and 1 are deliberately not ascending, so sorting by number would show. The text
  // layer and the bare string between and after them must drop out without ending the scan.
  list.windows = {with("windowNumber", 3), with("layer", "0"), with("windowNumber", 1), Json("junk")};
  auto used = roamWindows(list.onScreenWindows(), kOwnPid, kPrimaryTop);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].id, 3);
  EXPECT_EQ(used[1].id, 1);
}

}  // namespace
}  // namespace vobbin
