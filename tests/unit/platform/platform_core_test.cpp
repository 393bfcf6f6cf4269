// The rules of the portable platform core that are not about windows, on
// the fake backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "platform/page_wire.h"
#include "platform/posix/posix_services.h"
#include "support/temp_dir.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;

// Reading a preference converts whatever JSON is stored instead of failing on the wrong type, and
// the two readers follow different rules for text.
TEST(PreferenceValues, BooleansAndNumbersFromAnyStoredValue) {
  struct Case {
    Json value;
    bool asBool;
    double asDouble;
  };
  // Numbers are true unless zero. The text "YES" is true but reads as 0, while "12.5px" gives its
  // leading 12.5 and is still false. Null, an array and empty text give false and 0.
  const Case cases[] = {
      {true, true, 1},       {false, false, 0},   {0, false, 0},        {2.5, true, 2.5},
      {"YES", true, 0},      {"true", true, 0},   {"1", true, 1},       {"12.5px", false, 12.5},
      {"no", false, 0},      {"", false, 0},      {nullptr, false, 0},  {Json::array(), false, 0},
  };
  platform::fake::FakePreferences defaults;
  for (const auto& c : cases) {
    // One key is reused, so each set also has to replace a value of another type.
    defaults.set("k", c.value);
    EXPECT_EQ(defaults.boolValue("k"), c.asBool) << c.value.dump();
    EXPECT_DOUBLE_EQ(defaults.doubleValue("k"), c.asDouble) << c.value.dump();
  }
  // A key that was never set reads like a stored null.
  EXPECT_FALSE(defaults.boolValue("absent"));
  EXPECT_EQ(defaults.doubleValue("absent"), 0);
}

TEST(PreferenceValues, SetTogetherTheyAreStoredAndReadBack) {
  // The fake's and the file store's: every member of an object, nothing for a non-object.
  TempDir dir;
  platform::fake::FakePreferences fake;
  auto stored = platform::JsonPreferencesProvider(dir.path(), "app.test").standard();
  ASSERT_TRUE(stored);
  // The cast gives both list elements the same pointer type. The pointers own nothing; fake and
  // stored outlive the loop.
  for (platform::Preferences* defaults : {static_cast<platform::Preferences*>(&fake), stored.get()}) {
    // Set first to show that setValues adds its members and leaves other keys alone.
    defaults->set("kept", 1);
    defaults->setValues(Json{{"windowOriginX", 12.5}, {"windowPawX", 264.5}});
    defaults->setValues(Json::array({"not", "an", "object"}));
    EXPECT_EQ(defaults->doubleValue("windowOriginX"), 12.5);
    EXPECT_EQ(defaults->doubleValue("windowPawX"), 264.5);
    EXPECT_EQ(defaults->doubleValue("kept"), 1);
    // Had the array been stored by index, its first element would now sit under "0".
    EXPECT_FALSE(defaults->hasObject("0"));
  }
  // A second provider on the same directory and name reads the values while the first store is
  // still alive, so writing may not be put off until that store is destroyed.
  auto again = platform::JsonPreferencesProvider(dir.path(), "app.test").standard();
  EXPECT_EQ(again->doubleValue("windowOriginX"), 12.5) << "written to the file";
  EXPECT_EQ(again->doubleValue("windowPawX"), 264.5);
  EXPECT_EQ(again->doubleValue("kept"), 1);
}

TEST(ScriptMessages, OnlyTheConfiguredHandlerUntilItIsRemoved) {
  std::vector<platform::ScriptMessage> seen;
  platform::WebViewConfiguration configuration;
  configuration.messageHandlerName = "native";
  configuration.onScriptMessage = [&](const platform::ScriptMessage& m) { seen.push_back(m); };
  platform::fake::FakeWebView view(configuration, Rect{}, std::make_shared<std::vector<std::string>>());

  platform::ScriptMessage message;
  message.handlerName = "native";
  message.body = Json{{"type", "x"}};
  view.postMessage(message);
  // Fatal, because the next line reads seen[0].
  ASSERT_EQ(seen.size(), 1u);
  // The message was posted without a webView, so the view has to fill itself in.
  EXPECT_EQ(seen[0].webView, &view) << "the receiving view is named";

  // Neither of the next two messages may arrive: the first has a name that was not configured, the
  // second has the right name but comes after the removal. The count therefore stays at 1.
  message.handlerName = "other";
  view.postMessage(message);
  view.removeScriptMessageHandler("native");
  message.handlerName = "native";
  view.postMessage(message);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_THAT(view.removedHandlers(), ElementsAre("native"));
}

TEST(Menus, TitlesOfItemsSeparatorsAndSubmenus) {
  platform::fake::FakePlatform p;
  auto top = p.makeMenu("");
  auto sub = p.makeMenu("窗口");
  int runs = 0;
  auto item = top->addItem("开启自主活动", "", 0, [&] { ++runs; });
  top->addSeparator();
  top->addSubmenu("窗口", sub);
  auto close = sub->addItem("关闭窗口", "w", platform::kCommand, nullptr, "performClose:");
  item->setTitle("关闭自主活动");
  // The new title shows although it was set after the item was added. A separator is listed as "-"
  // and a submenu by its title, without the items inside it.
  EXPECT_THAT(top->itemTitles(), ElementsAre("关闭自主活动", "-", "窗口"));

  std::vector<std::shared_ptr<platform::MenuItemBase>> items;
  // Collecting goes down into the submenu but leaves out the separator and the submenu entry
  // itself, so the result is the first item and then the one from sub. The cast to a reference
  // throws if the menu is not a MenuBase.
  dynamic_cast<platform::MenuBase&>(*top).collectItems(items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0]->runAction());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(items[1]->runAction()) << "an item without an action leaves its command to the window";
  EXPECT_EQ(items[1]->selector(), "performClose:");
}

TEST(Observers, DeliveredByNameAndRemovedByCenter) {
  platform::fake::FakeSystemEvents events;
  using platform::NotificationCenter;
  std::vector<std::string> seen;
  // The first handler removes the observers of its own centre while post is still delivering. The
  // delivery under way still reaches the second handler, so post returns 2, and only the next post
  // finds nobody. Walking the live list instead of a copy would break this.
  events.addObserver(NotificationCenter::Workspace, "a", [&](const std::string& n) {
    seen.push_back(n);
    events.removeObservers(NotificationCenter::Workspace);  // from inside a delivery
  });
  events.addObserver(NotificationCenter::Workspace, "a", [&](const std::string& n) { seen.push_back(n + "2"); });
  events.addObserver(NotificationCenter::Default, "a", [&](const std::string& n) { seen.push_back(n + "d"); });
  EXPECT_EQ(events.post(NotificationCenter::Workspace, "a"), 2);
  EXPECT_THAT(seen, ElementsAre("a", "a2"));
  EXPECT_EQ(events.post(NotificationCenter::Workspace, "a"), 0);
  // The Default observer has the same event name, yet it is neither called by a Workspace post nor
  // removed with the Workspace observers.
  EXPECT_EQ(events.observerCount(NotificationCenter::Default), 1u);
}

TEST(PageWire, ScriptsRoundTripPerChannel) {
  Json payload = {{"type", "tick"}, {"snapshot", {{"b", 1}, {"a", "x"}}}};
  auto script = platform::pageReceiveScript("VobbinHost", payload);
  ASSERT_TRUE(script);
  // Keys come out sorted, not in the order written above, so equal payloads give equal scripts.
  // The ?. makes the call do nothing in a page that has not defined the channel object.
  EXPECT_EQ(*script, R"(window.VobbinHost?.receive({"snapshot":{"a":"x","b":1},"type":"tick"}))");
  EXPECT_EQ(platform::payloadOfReceiveScript("VobbinHost", *script), payload);
  // The channel name is part of the match: a script for one channel is no payload for another.
  EXPECT_EQ(platform::payloadOfReceiveScript("VobbinChat", *script), std::nullopt);
  EXPECT_EQ(platform::payloadOfReceiveScript("VobbinHost", "document.title = 'x'"), std::nullopt);
  // The byte 0xff cannot occur in UTF-8, so this text has no valid JSON form. The result is
  // nullopt, not an exception.
  EXPECT_EQ(platform::pageReceiveScript("VobbinHost", Json{{"text", std::string("bad \xff")}}), std::nullopt);
}

}  // namespace
}  // namespace vobbin::test
