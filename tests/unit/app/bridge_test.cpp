/*
 * Checks the gates between the web pages and the native host, then what an admitted message does.
 * The two plain tests call navigationAllowed and originGate directly with tables of URLs and
 * messages. The HostTest cases start the application on a fake platform, post messages as a page
 * would and read back what each fake view was sent. Timers run on the fake main queue, so a timer
 * test posts, advances the queue and then inspects, in that order.
 */
#include <cmath>
#include <fstream>

#include <gmock/gmock.h>

#include "app/navigation_policy.h"
#include "common/url.h"
#include "unit/app/host_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NavigationPolicy, OnlyFilesInsideTheResourcesFolder) {
  const std::string res = "/opt/Vobbin.app/Contents/Resources";
  struct Case {
    std::optional<std::string> url;
    bool allowed;
  };
  const Case cases[] = {
      {"file:///opt/Vobbin.app/Contents/Resources/index.html", true},
      {"file:///opt/Vobbin.app/Contents/Resources/frames/idle/001.png", true},
      {"file:///opt/Vobbin.app/Contents/Resources/x/../chat.html", true},
      {"file:///opt/Vobbin.app/Contents/Resources/./settings.html?tab=1#top", true},
      {"file:///opt/Vobbin.app/Contents/Resources/../Info.plist", false},
      {"file:///opt/Vobbin.app/Contents/Resources2/index.html", false},
      {"file:///opt/Vobbin.app/Contents/Resources", false},
      {"file:///opt/Vobbin.app/Contents/Resources%2F..%2Fx", false},
      {"file:///etc/passwd", false},
      {"https://example.com/", false},
      {"vobbin-asset://frames/idle/001.png", false},
      {"about:blank", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigationAllowed(c.url, res), c.allowed) << c.url.value_or("<none>");
  }
  EXPECT_FALSE(navigationAllowed(std::string("file:///opt/Vobbin.app/Contents/Resources/index.html"), std::nullopt));
}

// Each refused row departs in one property from a call that passes, so a failing row points at one
// test of the gate.
TEST(OriginGate, EveryTestInOrder) {
  const std::string resource = "/opt/Vobbin.app/Contents/Resources/index.html";
  auto journal = std::make_shared<std::vector<std::string>>();
  platform::fake::FakeWebView view(platform::WebViewConfiguration{}, Rect{}, journal);
  platform::fake::FakeWebView otherView(platform::WebViewConfiguration{}, Rect{}, journal);
  // Builds a new message on every call, since a row's change edits it in place and must not reach
  // the next row.
  auto good = [&] {
    platform::ScriptMessage m;
    m.handlerName = "native";
    m.isMainFrame = true;
    m.frameUrl = fileUrlFromPath(resource);
    m.body = Json{{"type", "ready"}};
    m.webView = &view;
    return m;
  };

  struct Case {
    const char* name;
    std::function<void(platform::ScriptMessage&)> change;
    bool sender = true;
    bool resourcePresent = true;
    bool passes = false;
  };
  // Dot segments are resolved before the compare, so MacOS/../Resources/index.html passes as the
  // bundled page itself. chat.html from the same folder is refused: the gate wants one exact file,
  // where navigationAllowed takes the whole folder.
  const Case cases[] = {
      {"good", [](auto&) {}, true, true, true},
      {"other handler", [](auto& m) { m.handlerName = "other"; }},
      {"embedded frame", [](auto& m) { m.isMainFrame = false; }},
      {"no frame url", [](auto& m) { m.frameUrl.reset(); }},
      {"network page", [](auto& m) { m.frameUrl = "https://example.com/index.html"; }},
      {"string body", [](auto& m) { m.body = Json("ready"); }},
      {"unrepresentable body", [](auto& m) { m.body.reset(); }},
      {"numeric type", [](auto& m) { m.body = Json{{"type", 5}}; }},
      {"no view", [](auto& m) { m.webView = nullptr; }},
      {"unknown view", [](auto&) {}, false},
      {"page not in bundle", [](auto&) {}, true, false},
      {"other file", [](auto& m) { m.frameUrl = "file:///opt/Vobbin.app/Contents/Resources/chat.html"; }},
      {"dot-dot reaching the file", [](auto& m) { m.frameUrl = "file:///opt/Vobbin.app/Contents/MacOS/../Resources/index.html"; },
       true, true, true},
      {"query and fragment ignored", [](auto& m) { m.frameUrl = *m.frameUrl + "?a=1#b"; }, true, true, true},
  };
  for (const auto& c : cases) {
    auto m = good();
    c.change(m);
    // The gate of a bridge whose view is another ("unknown view") or whose page the bundle lacks.
    bool passes = originGate(m, c.sender ? &view : &otherView,
                             c.resourcePresent ? std::optional<std::string>(resource) : std::nullopt);
    EXPECT_EQ(passes, c.passes) << c.name;
  }
}

TEST_F(HostTest, PostWritesCompactSortedJsonToTheChannel) {
  launch();
  auto& view = pet();
  view.scripts.clear();
  delegate->petPage().sendPet(Json{{"b", 1}, {"a", {{"d", true}, {"c", "x"}}}});
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_EQ(view.scripts[0], R"(window.VobbinHost?.receive({"a":{"c":"x","d":true},"b":1}))");

  view.scripts.clear();
  // The byte ff occurs nowhere in valid UTF-8, so this payload cannot be serialised; the test
  // expects no script, and no exception out of sendPet.
  delegate->petPage().sendPet(Json{{"text", std::string("bad \xff utf8")}});
  EXPECT_THAT(view.scripts, IsEmpty()) << "an unserialisable payload sends nothing";
  delegate->chat().sendChat(Json{{"type", "x"}});  // no chat window yet: a no-op
}

TEST_F(HostTest, MessagesFromTheWrongPageAreDropped) {
  launch();
  auto& settings = attachPage(PageKind::Settings);
  settings.postFromPage(Json{{"type", "ready"}});
  EXPECT_FALSE(delegate->petPage().isReady()) << "ready is a pet-page message";

  auto& chat = attachPage(PageKind::Chat);
  // The chat view showing the pet page's file cannot speak for the pet page.
  chat.loads.emplace_back(pageUrl("index"), "");
  chat.postFromPage(Json{{"type", "ready"}});
  EXPECT_FALSE(delegate->petPage().isReady());

  // An unknown type is skipped without closing the bridge: the ready after it still takes effect.
  pet().postFromPage(Json{{"type", "noSuchMessage"}});
  pet().postFromPage(Json{{"type", "ready"}});
  EXPECT_TRUE(delegate->petPage().isReady());
}

TEST_F(HostTest, MessagesNoComponentTakesYetAreDropped) {
  launch();
  for (const char* type : {"bubbleVisibility", "wheelGeometry", "roamAck", "safeEdge"}) {
    pet().postFromPage(Json{{"type", type}, {"visible", true}});
  }
  EXPECT_THAT(sentTypes(pet(), "VobbinHost"), IsEmpty());
  EXPECT_FALSE(delegate->petPage().isReady());
}

class PageTimerTest : public HostTest {
 protected:
  void SetUp() override {
    launch({"--self-test"});
    pet().postFromPage(Json{{"type", "ready"}});
    clearSent(pet());
  }
  // extra replaces or adds members of a valid request (bubble, token 1, 100 ms), so a test names
  // only what it varies.
  void schedule(Json extra = Json::object()) {
    Json body = {{"type", "schedule"}, {"channel", "bubble"}, {"token", 1}, {"delayMs", 100}};
    body.update(extra);
    pet().postFromPage(body);
  }
  std::vector<Json> timers() {
    std::vector<Json> out;
    for (auto& m : sent(pet(), "VobbinHost")) {
      if (m["type"] == "timer") out.push_back(m);
    }
    return out;
  }
};

// Both requests use the bubble channel, which holds one timer. Half a second is past both 100 ms
// delays, so token 1 would show up if the first timer had survived.
TEST_F(PageTimerTest, ANewScheduleReplacesTheOldOne) {
  schedule({{"token", 1}});
  schedule({{"token", 2}});
  platform.mainQueue().advance(0.5);
  EXPECT_THAT(timers(), ElementsAre(Json{{"type", "timer"}, {"channel", "bubble"}, {"token", 2}}));
  EXPECT_EQ(delegate->petPage().pendingTimers(), 0u);
}

// The delay is a number from 0 to 60000 ms, both ends allowed and fractions accepted: 12.5 passes,
// 60000.5 does not. The token must be a whole number and the channel a known name. Text is not
// converted, so "5" fails as a delay.
TEST_F(PageTimerTest, MembersAreChecked) {
  struct Case {
    Json change;
    bool accepted;
  };
  const Case cases[] = {
      {{{"delayMs", 60000}}, true},
      {{{"delayMs", 0}}, true},
      {{{"delayMs", 12.5}}, true},
      {{{"delayMs", 60000.5}}, false},
      {{{"delayMs", -1}}, false},
      {{{"delayMs", "5"}}, false},
      {{{"token", 1.5}}, false},
      {{{"token", nullptr}}, false},
      {{{"channel", "other"}}, false},
      {{{"channel", 3}}, false},
  };
  for (const auto& c : cases) {
    // An accepted timer from the row before would otherwise still count as pending when this row
    // is refused.
    delegate->visibility().cancelAll();
    schedule(c.change);
    EXPECT_EQ(delegate->petPage().pendingTimers(), c.accepted ? 1u : 0u) << c.change.dump();
  }
  delegate->visibility().cancelAll();
  Json missingToken = {{"type", "schedule"}, {"channel", "launch"}, {"delayMs", 5}};
  pet().postFromPage(missingToken);
  EXPECT_EQ(delegate->petPage().pendingTimers(), 0u);
}

// One flag is set at a time, so each state must drop the request by itself. The queue then runs 1
// s, ten times the delay, to show that nothing was merely held back.
TEST_F(PageTimerTest, HiddenOrSuspendedDropsSchedules) {
  delegate->visibility().setStateForTesting(true, false);
  schedule();
  delegate->visibility().setStateForTesting(false, true);
  schedule();
  platform.mainQueue().advance(1);
  EXPECT_TRUE(timers().empty());
}

// Cancelling goes by channel. The unknown name and the missing channel must leave the animation
// timer running, and its token 7 comes back unchanged.
TEST_F(PageTimerTest, CancelTimerAndCancelAll) {
  schedule({{"channel", "bubble"}});
  schedule({{"channel", "animation"}, {"token", 7}});
  pet().postFromPage(Json{{"type", "cancelTimer"}, {"channel", "bubble"}});
  pet().postFromPage(Json{{"type", "cancelTimer"}, {"channel", "not-a-channel"}});
  pet().postFromPage(Json{{"type", "cancelTimer"}});
  platform.mainQueue().advance(1);
  EXPECT_THAT(timers(), ElementsAre(Json{{"type", "timer"}, {"channel", "animation"}, {"token", 7}}));

  clearSent(pet());
  schedule({{"channel", "headTrack"}});
  delegate->visibility().cancelAll();
  platform.mainQueue().advance(1);
  EXPECT_TRUE(timers().empty());
}

// One page saves and all three get the echo, the sender included. The list of 150 is cut to 100
// both in the echo and in the store.
TEST_F(HostTest, RemindersSaveEchoesToEveryPage) {
  launch();
  auto& settings = attachPage(PageKind::Settings);
  auto& chat = attachPage(PageKind::Chat);
  Json items = Json::array();
  for (int i = 0; i < 150; ++i) items.push_back(Json{{"id", i}});
  chat.postFromPage(Json{{"type", "remindersSave"}, {"items", items}});
  for (auto* view : {&pet(), &settings, &chat}) {
    auto messages = sent(*view, view == &pet() ? "VobbinHost" : view == &settings ? "VobbinSettings" : "VobbinChat");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["type"], "remindersState");
    EXPECT_EQ(messages[0]["items"].size(), 100u);
  }
  EXPECT_EQ(delegate->store().loadReminders().size(), 100u);

  clearSent(pet());
  // One item that is not an object spoils the whole list: no echo comes, not even for the good
  // item beside it.
  pet().postFromPage(Json{{"type", "remindersSave"}, {"items", {Json::object(), 2}}});
  EXPECT_THAT(sentTypes(pet(), "VobbinHost"), IsEmpty());
}

// Settings goes first, so the pet page's empty list shows that another page's failed save stays
// off it; only then does the pet page fail a save of its own.
TEST_F(HostTest, RemindersSaveFailureReachesOnlyAPetSender) {
  // A regular file where the data folder must be makes every save fail.
  std::ofstream(dataDir.file("blocked")) << "x";
  // A path below a regular file cannot be created under any user's rights, root's included. The
  // variable is set before launch() so that the application starts with it.
  platform.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.file("blocked") + "/data";
  launch();
  auto& settings = attachPage(PageKind::Settings);
  settings.postFromPage(Json{{"type", "remindersSave"}, {"items", Json::array()}});
  EXPECT_THAT(sentTypes(settings, "VobbinSettings"), IsEmpty());
  EXPECT_THAT(sentTypes(pet(), "VobbinHost"), IsEmpty());
  pet().postFromPage(Json{{"type", "remindersSave"}, {"items", Json::array()}});
  EXPECT_THAT(sentTypes(pet(), "VobbinHost"), ElementsAre("saveError"));
}

// The pet page gets today filled in each time: Boolean true stays true, while an absent member or
// the number 1 becomes false.
TEST_F(HostTest, QuietFromAnyPage) {
  launch();
  auto& chat = attachPage(PageKind::Chat);
  chat.postFromPage(Json{{"type", "quiet"}});
  chat.postFromPage(Json{{"type", "quiet"}, {"today", true}});
  chat.postFromPage(Json{{"type", "quiet"}, {"today", 1}});
  EXPECT_THAT(sent(pet(), "VobbinHost"), ElementsAre(Json{{"type", "quiet"}, {"today", false}},
                                                     Json{{"type", "quiet"}, {"today", true}},
                                                     Json{{"type", "quiet"}, {"today", false}}));
}

TEST_F(HostTest, ContentProcessRecoveryRaisesGenerations) {
  launch();
  auto& settings = attachPage(PageKind::Settings);
  auto& chat = attachPage(PageKind::Chat);
  // Set first, or settingsReady() being false after the crash would prove nothing.
  delegate->settings().setReadyForTesting();
  settings.terminateContentProcess();
  EXPECT_FALSE(delegate->settings().settingsReady());
  EXPECT_EQ(delegate->settings().homePageGeneration(), 1);
  EXPECT_EQ(delegate->settings().settingsTestGeneration(), 1);
  EXPECT_EQ(settings.loads.size(), 2u);
  chat.terminateContentProcess();
  EXPECT_EQ(delegate->chat().chatPageGeneration(), 1);
  EXPECT_EQ(chat.loads.size(), 2u);
  pet().terminateContentProcess();
  EXPECT_EQ(pet().loads.size(), 1u) << "the pet page is not reloaded";
}

// The pet view keeps the script it was created with, while documentStartScript() builds it anew,
// so the second half needs no relaunch after allBundled changes.
TEST_F(HostTest, DocumentStartScriptAnnouncesTheFrameBase) {
  log->allBundled = true;
  launch();
  EXPECT_EQ(pet().configuration().documentStartScript, "window.VobbinFrameBase='';window.VobbinFrameExt='.png';");
  log->allBundled = false;
  EXPECT_EQ(delegate->webHosting().documentStartScript(),
            "window.VobbinFrameBase='vobbin-asset://frames/';window.VobbinFrameExt='.png';");
}

// Access needs --self-test, and the production variable takes it back only with the value 1: 0
// counts like unset. Each row gets a new platform, so arguments and variables do not carry over.
TEST_F(HostTest, FileAccessFromFileUrlsOnlyUnderSelfTest) {
  struct Case {
    bool selfTest;
    std::optional<std::string> production;
    bool expected;
  };
  const Case cases[] = {{false, std::nullopt, false}, {true, std::nullopt, true}, {true, "1", false}, {true, "0", true}};
  for (const auto& c : cases) {
    platform::fake::FakePlatform p;
    p.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
    if (c.selfTest) p.process.args.push_back("--self-test");
    if (c.production) p.process.env["VOBBIN_TEST_PRODUCTION_WEBKIT"] = *c.production;
    auto d = prepareApplication(p, recordingServices(log));
    EXPECT_EQ(d->webHosting().configuration().allowFileAccessFromFileURLs, c.expected);
  }
}

}  // namespace
}  // namespace vobbin::test
