// The status item and its menu, the main menu, reopening and the one
// running instance per bundle and data directory.
#include <gmock/gmock.h>

#include "unit/app/host_fixture.h"

namespace vobbin::test {
namespace {

using platform::MenuBase;
using platform::fake::FakeMenuItem;
using ::testing::ElementsAre;

// Order matters: the tests compare the whole list and also read index 3, the roaming switch, whose
// title here is the one shown while roaming is on. The fourteen entries are twelve commands and
// two separators, which appear as "-".
const std::vector<std::string> kStatusTitles = {
    "打开Vobbin主页…", "检查更新…",         "-",       "关闭自主活动", "让Vobbin现在活动一次",
    "互动动作…",       "和Vobbin聊天…",     "-",       "显示Vobbin视频动作版", "隐藏Vobbin视频动作版",
    "设置…",           "今天不再提醒",       "恢复提醒", "退出Vobbin视频动作版",
};

// Reaches the fake menus behind the platform interfaces. The helpers need launch() first, because
// the menus are made there.
class MenusTest : public HostTest {
 protected:
  // Without a status item, at(0) throws and the test fails here instead of reading past the end.
  MenuBase& statusMenu() { return dynamic_cast<MenuBase&>(*platform.madeStatusItems.at(0)->menu); }
  MenuBase& mainMenu() { return dynamic_cast<MenuBase&>(*platform.app.mainMenu); }
  // Finds the first item with exactly this title. Entries without an item are passed over, and a
  // title that isn't there throws with its name, so a renamed entry is easy to spot. Look an item
  // up again after its title changes.
  FakeMenuItem& item(MenuBase& menu, const std::string& title) {
    for (const auto& entry : menu.entries()) {
      if (entry.item && entry.item->title() == title) return dynamic_cast<FakeMenuItem&>(*entry.item);
    }
    throw std::runtime_error("no item " + title);
  }
  MenuBase& submenu(size_t index) { return *mainMenu().entries().at(index).submenu; }
};

TEST_F(MenusTest, StatusItemCarriesTheFourteenEntries) {
  launch();
  ASSERT_EQ(platform.madeStatusItems.size(), 1u);
  EXPECT_EQ(platform.madeStatusItems[0]->title, "Vobbin·视频");
  EXPECT_EQ(statusMenu().itemTitles(), kStatusTitles);
  auto& quit = item(statusMenu(), "退出Vobbin视频动作版");
  EXPECT_EQ(quit.keyEquivalent(), "q");
  EXPECT_EQ(quit.modifiers(), platform::kCommand);
  EXPECT_EQ(item(statusMenu(), "设置…").keyEquivalent(), "");
}

TEST_F(MenusTest, RoamingItemTitleFollowsTheSwitchInTheStatusMenuOnly) {
  // The switch must be stored before launch, as the first expectation checks the title the menu
  // was built with.
  platform.defaults.standardDomain->set("roamEnabled", false);
  launch();
  EXPECT_EQ(statusMenu().itemTitles()[3], "开启自主活动");
  delegate->menus().showRoamEnabled(true);
  EXPECT_EQ(statusMenu().itemTitles()[3], "关闭自主活动");
  EXPECT_EQ(submenu(0).itemTitles()[3], "开启自主活动") << "the main menu holds a separate copy";
}

TEST_F(MenusTest, MainMenuHoldsTheCopyTheEditAndTheWindowMenus) {
  launch();
  ASSERT_EQ(mainMenu().entries().size(), 3u);
  // The titles of the two named menus sit on the menu objects, checked below, and not on the
  // entries that hold them.
  for (const auto& entry : mainMenu().entries()) EXPECT_EQ(entry.submenuTitle, "");
  EXPECT_EQ(submenu(0).itemTitles(), kStatusTitles);
  EXPECT_NE(&submenu(0), &statusMenu());
  EXPECT_EQ(dynamic_cast<platform::fake::FakeMenu&>(submenu(1)).title, "编辑");
  EXPECT_EQ(dynamic_cast<platform::fake::FakeMenu&>(submenu(2)).title, "窗口");

  struct Row {
    std::string title, key, selector;
    unsigned modifiers;
  };
  // Collects the items of the edit and window menus into one list. Separators have no item and
  // drop out, so the seven edit entries give six rows and the window menu adds two.
  std::vector<Row> rows;
  for (size_t i : {1u, 2u}) {
    for (const auto& entry : submenu(i).entries()) {
      if (entry.item) rows.push_back({entry.item->title(), entry.item->keyEquivalent(), entry.item->selector(),
                                      entry.item->modifiers()});
    }
  }
  using platform::kCommand;
  using platform::kShift;
  // Redo pairs an upper-case key with the Shift flag; the other rows use a lower-case key and
  // Command alone.
  const std::vector<std::tuple<std::string, std::string, std::string, unsigned>> expected = {
      {"撤销", "z", "undo:", kCommand},     {"重做", "Z", "redo:", kCommand | kShift},
      {"剪切", "x", "cut:", kCommand},      {"拷贝", "c", "copy:", kCommand},
      {"粘贴", "v", "paste:", kCommand},    {"全选", "a", "selectAll:", kCommand},
      {"关闭窗口", "w", "performClose:", kCommand}, {"最小化", "m", "performMiniaturize:", kCommand},
  };
  // This has to stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::tie(rows[i].title, rows[i].key, rows[i].selector, rows[i].modifiers),
              std::tie(std::get<0>(expected[i]), std::get<1>(expected[i]), std::get<2>(expected[i]),
                       std::get<3>(expected[i])));
  }
  EXPECT_THAT(submenu(1).itemTitles(), ElementsAre("撤销", "重做", "-", "剪切", "拷贝", "粘贴", "全选"));
}

TEST_F(MenusTest, EachItemRunsItsCommand) {
  // Set before launch so that the update check further down can be expected to carry this token.
  log->token = "tok";
  launch();
  // The page reports ready first, since three of the cases look at the last message it was sent.
  pet().postFromPage(Json{{"type", "ready"}});
  struct Case {
    const char* title;
    std::function<bool()> happened;
  };
  // Evaluated after an item was activated, so the last message is the one that item caused. The
  // list must not be empty.
  auto lastPetMessage = [&] { return sent(pet(), "VobbinHost").back(); };
  // The cases run in order on one host. Hiding comes first because the panel starts out visible;
  // showing it first would pass even if the item did nothing. The two settings cases expect
  // different tabs, so the second can't pass on what the first left behind.
  const Case cases[] = {
      {"隐藏Vobbin视频动作版", [&] { return delegate->visibility().hidden() && !panel().visible; }},
      {"显示Vobbin视频动作版", [&] { return !delegate->visibility().hidden() && panel().visible; }},
      {"今天不再提醒", [&] { return lastPetMessage() == Json{{"type", "quiet"}, {"today", true}}; }},
      {"恢复提醒", [&] { return lastPetMessage() == Json{{"type", "unmute"}}; }},
      {"互动动作…", [&] { return lastPetMessage() == Json{{"type", "openDemo"}}; }},
      {"设置…",
       [&] { return delegate->settings().pendingSettingsTab() == std::optional<std::string>("routine"); }},
      {"打开Vobbin主页…",
       [&] { return delegate->settings().pendingSettingsTab() == std::optional<std::string>("home"); }},
      {"检查更新…", [&] { return log->updateChecks.back() == std::make_pair(std::optional<std::string>("tok"), true); }},
      {"和Vobbin聊天…", [&] { return delegate->chat().window() && delegate->chat().window()->isVisible(); }},
  };
  for (const auto& c : cases) {
    item(statusMenu(), c.title).activate();
    EXPECT_TRUE(c.happened()) << c.title;
  }
  // The main menu's copy runs the same commands.
  item(submenu(0), "隐藏Vobbin视频动作版").activate();
  // The second case left the panel shown, so it can be hidden now only if this copy of the item
  // ran.
  EXPECT_TRUE(delegate->visibility().hidden());
}

TEST_F(MenusTest, QuitReportsTheVisibleTimeThenTerminates) {
  log->cloudSession = true;
  launch();
  // The panel is visible for these 10 seconds, which is the figure expected in the report. Nothing
  // is reported until quitting.
  platform.mainQueue().advance(10);
  EXPECT_TRUE(log->presenceReports.empty());
  item(statusMenu(), "退出Vobbin视频动作版").activate();
  EXPECT_FALSE(platform.app.terminated) << "the report is on its way";
  // Termination waits for the answer to the report; answering it lets the application end.
  answerPresence(*log);
  EXPECT_TRUE(platform.app.terminated);
  ASSERT_EQ(log->presenceReports.size(), 1u);
  EXPECT_EQ(log->presenceReports[0].second, 10);
}

TEST_F(MenusTest, NoStatusBarNoItemButTheMainMenu) {
  // Must be set before launch, which is when the status item would be made.
  platform.hasStatusBar = false;
  launch();
  EXPECT_TRUE(platform.madeStatusItems.empty());
  EXPECT_EQ(mainMenu().entries().size(), 3u);
}

TEST_F(MenusTest, ReopenOpensTheSettingsHomeTab) {
  launch();
  EXPECT_TRUE(platform.app.reopen(false));
  EXPECT_EQ(delegate->settings().pendingSettingsTab(), std::optional<std::string>("home"));
  EXPECT_TRUE(delegate->settings().window()->isVisible());
  // Closing the last window leaves the application running, so it can be reopened later.
  EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(MenusTest, OneRunningInstancePerBundleAndDataDirectory) {
  // The first claims; a second launch finds it taken and ends before launching.
  EXPECT_EQ(runApplication(platform, recordingServices(log)), 0);
  ASSERT_EQ(platform.app.claims.size(), 1u);
  // The claim's key joins the bundle path and the data folder with a line break, so the same
  // bundle with another data folder gets a different key.
  EXPECT_EQ(platform.app.claims[0].first, platform.bundleInfo.path + "\n" + dataDir.path());
  EXPECT_EQ(platform.app.claims[0].second, dataDir.path());
  EXPECT_FALSE(platform.madeWindows.empty()) << "the first one launched";

  platform::fake::FakePlatform second;
  // The same data folder as the first platform, with the flag below standing for a claim that is
  // already held. The launch still returns 0: finding another instance is not an error.
  second.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
  second.app.anotherInstanceRunning = true;
  EXPECT_EQ(runApplication(second, recordingServices(log)), 0);
  EXPECT_TRUE(second.madeWindows.empty()) << "no second panel";
  EXPECT_TRUE(second.madeStatusItems.empty());
  EXPECT_EQ(second.app.delegate(), nullptr);

  // A self-test always runs on its own.
  platform::fake::FakePlatform selfTest;
  selfTest.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
  selfTest.process.args.push_back("--self-test");
  // The flag would end a normal launch. The self-test makes no claim at all, so it still gets its
  // windows.
  selfTest.app.anotherInstanceRunning = true;
  runApplication(selfTest, recordingServices(log));
  EXPECT_TRUE(selfTest.app.claims.empty());
  EXPECT_FALSE(selfTest.madeWindows.empty());
}

}  // namespace
}  // namespace vobbin::test
