// The chat window: beside the pet, opened and closed with the panel as its
// parent, the chat state it shares, the history on both roads and the sleep
// window read from the pet page's status.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include "roaming/roam_geometry.h"
#include "unit/app/host_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The window and its page are made by the first openChat(); window() and page() dereference them,
// so call them only after that.
class ChatWindowTest : public HostTest {
 protected:
  ChatWindow& chat() { return delegate->chat(); }
  platform::fake::FakeWindow& window() { return dynamic_cast<platform::fake::FakeWindow&>(*chat().window()); }
  platform::fake::FakeWebView& page() { return dynamic_cast<platform::fake::FakeWebView&>(*chat().bridge()->view()); }
  // Opened once; what was sent so far is dropped.
  void openFirst() {
    chat().openChat();
    clearSent(page());
  }
  void status(const Json& payload) { pet().postFromPage(Json{{"type", "status"}, {"payload", payload}}); }
};

TEST_F(ChatWindowTest, FirstOpeningMakesTheBubbleAsAChildOfThePanel) {
  launch();
  // Counted from here, since launching may activate the application too.
  int activations = platform.app.activations;
  chat().openChat();
  const auto& options = window().options();
  EXPECT_EQ(options.style, platform::WindowStyle::Borderless);
  EXPECT_EQ(options.title, "和Vobbin聊天");
  EXPECT_EQ(window().frame().size, (Size{366, 475}));
  EXPECT_TRUE(options.floating);
  EXPECT_TRUE(options.skipTaskbar);
  EXPECT_FALSE(options.allWorkspaces);
  EXPECT_EQ(window().parentWindow(), &panel());
  EXPECT_TRUE(window().visible && window().key);
  EXPECT_EQ(platform.app.activations, activations + 1);
  EXPECT_FALSE(page().configuration().drawsBackground);
  ASSERT_EQ(page().loads.size(), 1u);
  EXPECT_EQ(page().loads[0].first, pageUrl("chat"));
  EXPECT_THAT(sent(page(), "VobbinChat"), IsEmpty()) << "the page's ready message brings state and history";
}

// Closing hides and detaches but keeps the window, so madeWindows stays at two, the panel and the
// chat window. The page is already loaded when it opens again, so state and history are sent
// directly instead of waiting for a ready message.
TEST_F(ChatWindowTest, ClosingDetachesAndReopeningRefreshes) {
  launch();
  openFirst();
  chat().closeChatWindow();
  EXPECT_EQ(window().parentWindow(), nullptr);
  EXPECT_FALSE(window().visible);
  Point detached = window().frame().origin;
  panel().setFrameOrigin(Point{panel().frame().minX() + 30, panel().frame().minY()});
  EXPECT_EQ(window().frame().origin, detached) << "a detached window does not follow the panel";

  chat().openChat();
  EXPECT_EQ(window().parentWindow(), &panel());
  EXPECT_TRUE(window().visible);
  EXPECT_THAT(sentTypes(page(), "VobbinChat"), ElementsAre("chatState", "chatOpen", "chatFocus", "chatHistory"));
  auto messages = sent(page(), "VobbinChat");
  EXPECT_EQ(messages[1]["side"], chat().chatTailSide());
  // Forced, so that an empty history is sent as well.
  EXPECT_EQ(messages[3]["payload"]["forceRefresh"], true);
  EXPECT_EQ(platform.madeWindows.size(), 2u) << "the same window again";
}

// Placement rows in order on one window: each starts from the side the row
// before left. Screens have a visible frame; the bubble is 366 by 475.
TEST_F(ChatWindowTest, PositionBesideThePet) {
  // The side names the edge with the tail: "right" means the bubble stands left of the pet. At
  // scale 1 it keeps 46 from the paw, so 770 - 46 - 366 = 358. For a paw at 70 that would give
  // -342, off the screen, so it changes sides and starts at 70 + 46 = 116.
  launch();
  openFirst();
  PetPanel& pet = delegate->petPanel();
  struct Row {
    const char* what;
    Rect visible;         // empty: no screen at all
    Point paw;
    double scale;
    bool wheelOpen;
    std::optional<Rect> extent;
    Point expected;       // window origin (ignored without a screen)
    const char* side;
    const char* sideMessage;  // nullptr: none sent
  };
  // On narrow and small neither side of an open wheel has room. Narrow is tall enough to centre
  // the bubble above, at 400 - 183 = 217; small is not, so the bubble is held at the margin of 8,
  // with y at 600 - 475 - 8 = 117.
  const Rect wide{0, 0, 1440, 875};
  const Rect narrow{0, 0, 800, 875};
  const Rect small{0, 0, 800, 600};
  // Reaches below zero, so the margin does not hide the rounding: 532.5 - 46 - 366 = 120.5 gives
  // 121, and -39.5 + 36 = -3.5 gives -4.
  const Rect roomy{-500, -500, 2000, 2000};
  // With the wheel open the distance is 199: 770 - 199 - 366 = 205 on the left, 770 + 199 = 969 on
  // the right. Both fit the wide screen, so the side of the row before decides. With the wheel
  // closed the bubble returns to the left of the pet as soon as it fits there.
  const Row rows[] = {
      {"room on the left", wide, {770, 115}, 1, false, {}, {358, 151}, "right", nullptr},
      {"near the left edge", wide, {70, 115}, 1, false, {}, {116, 151}, "left", "left"},
      {"back in the middle", wide, {770, 115}, 1, false, {}, {358, 151}, "right", "right"},
      {"low: raised to the margin", wide, {770, -200}, 1, false, {}, {358, 8}, "right", nullptr},
      {"high: lowered to the margin", wide, {770, 800}, 1, false, {}, {358, 392}, "right", nullptr},
      {"larger cat", wide, {770, 115}, 1.5, false, {}, {333, 208}, "right", nullptr},
      {"wheel, last on the left side", wide, {770, 115}, 1, true, {}, {205, 151}, "right", nullptr},
      {"wheel closed at the edge", wide, {70, 115}, 1, false, {}, {116, 151}, "left", "left"},
      {"wheel, last on the right side", wide, {770, 115}, 1, true, {}, {969, 151}, "left", nullptr},
      {"wheel, no side room: above", narrow, {400, 115}, 1, true, {}, {217, 363}, "left", nullptr},
      {"wheel, no room anywhere", small, {400, 115}, 1, true, {}, {8, 117}, "right", "right"},
      {"halves away from zero", roomy, {532.5, -39.5}, 1, false, {}, {121, -4}, "right", nullptr},
      {"near the left edge again", wide, {70, 115}, 1, false, {}, {116, 151}, "left", "left"},
      {"no screen", Rect{}, {770, 115}, 1, false, {}, {}, "right", "right"},
  };
  for (const auto& row : rows) {
    platform.screenList.screens.clear();
    if (row.visible.width() > 0) platform.screenList.screens.push_back(platform::Screen{row.visible, row.visible});
    // The scale is set before the panel's origin is worked out, because originForPaw() is given
    // the metrics in force at that moment.
    pet.setWheelForTesting(row.scale, row.wheelOpen ? std::optional<Point>(row.paw) : std::nullopt, row.extent);
    // Placed as given: setPaw would keep the cat on the screen.
    panel().setFrameOrigin(RoamGeometry::originForPaw(row.paw, pet.petMetrics()));
    int centred = window().centerCount;
    clearSent(page());
    chat().positionChatWindow(window());
    if (row.visible.width() > 0) {
      EXPECT_EQ(window().frame().origin, row.expected) << row.what;
    } else {
      EXPECT_EQ(window().centerCount, centred + 1) << row.what;
    }
    EXPECT_EQ(chat().chatTailSide(), row.side) << row.what;
    // An unchanged side must send nothing: the list stays empty then, and a needless chatSide
    // fails the row.
    std::vector<Json> expected;
    if (row.sideMessage) expected.push_back(Json{{"type", "chatSide"}, {"side", row.sideMessage}});
    EXPECT_EQ(sent(page(), "VobbinChat"), expected) << row.what;
  }
}

// A measured extent replaces the 185 that the wheel is otherwise taken to reach from the paw. Its
// left edge lies 60 inside the panel, and the bubble ends 14 short of it.
TEST_F(ChatWindowTest, WheelExtentGivesTheEdges) {
  launch();
  openFirst();
  PetPanel& pet = delegate->petPanel();
  pet.setPaw(Point{770, 115});
  Rect extent{60, 40, 220, 260};  // page coordinates: y down from the panel's top
  pet.setWheelForTesting(1, Point{770, 115}, extent);
  chat().positionChatWindow(window());
  Rect frame = panel().frame();
  EXPECT_EQ(window().frame().origin, (Point{std::round(frame.minX() + 60 - 14 - 366), 151}));

  // No room beside it: above the extent's upper edge.
  platform.screenList.screens = {platform::Screen{Rect{0, 0, 800, 1200}, Rect{0, 0, 800, 1200}}};
  // This extent runs from -300 for 900, which leaves no room on either side of an 800 wide screen.
  // Page y runs down and window y up, so its upper edge is maxY - 40, and the bubble starts 14
  // above that.
  pet.setWheelForTesting(1, Point{400, 115}, Rect{-300, 40, 900, 260});
  pet.setPaw(Point{400, 115});
  chat().positionChatWindow(window());
  frame = panel().frame();
  EXPECT_EQ(window().frame().origin, (Point{217, std::round(frame.maxY() - 40 + 14)}));
}

// While attached, the bubble follows the panel by the same offset as its child window; a change of
// the wheel is taken up by syncChatWindow().
TEST_F(ChatWindowTest, TheOpenBubbleMovesWithThePanelAndIsPlacedAgainOnSync) {
  launch();
  openFirst();
  Point before = window().frame().origin;
  panel().setFrameOrigin(Point{panel().frame().minX() - 40, panel().frame().minY() + 10});
  EXPECT_EQ(window().frame().origin, (Point{before.x - 40, before.y + 10}));

  // The wheel opened: a shown bubble goes beside it.
  PetPanel& pet = delegate->petPanel();
  Point paw = pet.pawPoint();
  pet.setWheelForTesting(1, paw, std::nullopt);
  chat().syncChatWindow();
  // No extent was given, so the distance is the default reach of 185 and the gap of 14, and then
  // the bubble's own width of 366.
  EXPECT_EQ(window().frame().origin.x, std::round(paw.x - 185 - 14 - 366));

  // A closed one is left where it is.
  chat().closeChatWindow();
  // Closing the wheel would bring a shown bubble nearer, to 46 from the paw instead of 199, so an
  // unmoved origin shows that the sync passed over the hidden window.
  pet.setWheelForTesting(1, std::nullopt, std::nullopt);
  Point closed = window().frame().origin;
  chat().syncChatWindow();
  EXPECT_EQ(window().frame().origin, closed);
}

// The payload is a chosen set: keySource and cloudError are held back from the page, while
// nightLocked, devMode and petHidden are added to what the chat status supplies.
TEST_F(ChatWindowTest, ChatStatePayload) {
  log->chatStatus = {{"hasKey", true},        {"cloudActivated", false},  {"baseUrl", "https://g"},
                     {"model", "m"},          {"thinkingDisabled", true}, {"systemPrompt", "p"},
                     {"userNickname", "Ann"}, {"askedNickname", true},    {"keySource", "env"},
                     {"cloudError", "x"}};
  launch();
  Json payload = chat().chatStatePayload();
  EXPECT_EQ(payload, (Json{{"hasKey", true},
                           {"cloudActivated", false},
                           {"baseUrl", "https://g"},
                           {"model", "m"},
                           {"thinkingDisabled", true},
                           {"systemPrompt", "p"},
                           {"userNickname", "Ann"},
                           {"askedNickname", true},
                           {"nightLocked", false},
                           {"devMode", false},
                           {"petHidden", false}}));
  status({{"nightLocked", true}});
  delegate->visibility().hidePet();
  payload = chat().chatStatePayload();
  EXPECT_EQ(payload["nightLocked"], true);
  EXPECT_EQ(payload["petHidden"], true);
  status({{"nightLocked", "yes"}});
  EXPECT_EQ(chat().chatStatePayload()["nightLocked"], false) << "only a Boolean counts";

  log->chatStatus = Json::object();
  EXPECT_EQ(chat().chatStatePayload().size(), 3u) << "keys absent from the status stay absent";
}

// The first call has no chat page to send to and must simply return. Later one push serves both
// pages, under different type names but with equal payloads.
TEST_F(ChatWindowTest, PushChatStateReachesBothPages) {
  launch();
  chat().pushChatState();  // no page yet
  openFirst();
  auto& settingsPage = attachPage(PageKind::Settings);
  chat().pushChatState();
  EXPECT_THAT(sentTypes(page(), "VobbinChat"), ElementsAre("chatState"));
  EXPECT_THAT(sentTypes(settingsPage, "VobbinSettings"), ElementsAre("homeChatState"));
  EXPECT_EQ(sent(page(), "VobbinChat")[0]["payload"], sent(settingsPage, "VobbinSettings")[0]["payload"]);
}

// Without a cloud session the history is read locally and sent at once. An empty list is sent only
// when forced, and forceRefresh repeats the argument in either case.
TEST_F(ChatWindowTest, LocalHistoryRoad) {
  log->profile = ChatProfile{"Ann", true};
  launch();
  chat().refreshChatHistory(true);  // no page: nothing
  EXPECT_TRUE(log->localHistoryReads.empty());
  openFirst();
  struct Case {
    bool force;
    std::vector<Json> messages;
    bool sent;
  };
  const Case cases[] = {
      {false, {}, false},
      {true, {}, true},
      {false, {Json{{"role", "assistant"}, {"content", "喵"}}}, true},
  };
  for (const auto& c : cases) {
    log->localHistory = c.messages;
    clearSent(page());
    chat().refreshChatHistory(c.force);
    std::vector<Json> expected;
    if (c.sent) {
      expected.push_back(Json{{"type", "chatHistory"},
                              {"payload",
                               {{"ok", true},
                                {"messages", c.messages},
                                {"userNickname", "Ann"},
                                {"askedNickname", true},
                                {"historyOnly", false},
                                {"forceRefresh", c.force}}}});
    }
    EXPECT_EQ(sent(page(), "VobbinChat"), expected) << c.force << c.messages.size();
  }
  status({{"nightLocked", true}});
  chat().refreshChatHistory(false);
  ASSERT_FALSE(log->localHistoryReads.empty());
  // The read is given the night lock and the current time in milliseconds, hence the wall clock's
  // seconds times 1000.
  EXPECT_EQ(log->localHistoryReads.back(),
            std::make_pair(true, static_cast<int64_t>(platform.mainQueue().wallClock() * 1000)));
}

// With a cloud session the answer comes when the test calls the completion. A good result sends
// the chat state first and then the history. ok must be the Boolean true, so the text "true" sends
// nothing, and session_invalid sends the state alone.
TEST_F(ChatWindowTest, CloudHistoryRoad) {
  log->cloudSession = true;
  launch();
  openFirst();
  struct Case {
    const char* what;
    bool force;
    Json result;
    std::vector<std::string> types;
  };
  const Json rows = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  const Case cases[] = {
      {"ok", false, {{"ok", true}, {"messages", rows}}, {"chatState", "chatHistory"}},
      {"ok, forced", true, {{"ok", true}, {"messages", rows}}, {"chatState", "chatHistory"}},
      {"failed", true, {{"ok", false}, {"error", "x"}}, {}},
      {"ok as text", true, {{"ok", "true"}}, {}},
      {"signed out", true, {{"ok", false}, {"code", "session_invalid"}}, {"chatState"}},
  };
  for (const auto& c : cases) {
    log->cloudHistoryRequests.clear();
    clearSent(page());
    chat().refreshChatHistory(c.force);
    ASSERT_EQ(log->cloudHistoryRequests.size(), 1u) << c.what;
    EXPECT_THAT(sent(page(), "VobbinChat"), IsEmpty()) << "answered later";
    log->cloudHistoryRequests[0].second(c.result);
    EXPECT_EQ(sentTypes(page(), "VobbinChat"), c.types) << c.what;
    if (c.types.size() == 2) {
      // Unlike on the local road, forceRefresh is added only to a forced answer; the rest of the
      // result goes through unchanged.
      Json expected = c.result;
      if (c.force) expected["forceRefresh"] = true;
      EXPECT_EQ(sent(page(), "VobbinChat")[1]["payload"], expected) << c.what;
    }
  }
  // A result for the page before it reloaded is dropped.
  log->cloudHistoryRequests.clear();
  clearSent(page());
  chat().refreshChatHistory(true);
  page().terminateContentProcess();
  log->cloudHistoryRequests[0].second(Json{{"ok", true}, {"messages", rows}});
  EXPECT_THAT(sent(page(), "VobbinChat"), IsEmpty());
}

// Each entry in cloudHistoryRequests pairs the asleep flag with the completion. The 3 s start at
// the answer, so nothing happens by 2.9 s and one request is there by 3.1 s. Each further look
// needs another answer with hasPendingSleep.
TEST_F(ChatWindowTest, APendingMessageIsLookedForAgainEveryThreeSecondsWhileAwake) {
  log->cloudSession = true;
  launch();
  openFirst();
  const Json pending = {{"ok", true}, {"messages", Json::array()}, {"hasPendingSleep", true}};
  chat().refreshChatHistory(false);
  log->cloudHistoryRequests.back().second(pending);
  platform.mainQueue().advance(2.9);
  EXPECT_EQ(log->cloudHistoryRequests.size(), 1u);
  platform.mainQueue().advance(0.2);
  ASSERT_EQ(log->cloudHistoryRequests.size(), 2u);
  EXPECT_FALSE(log->cloudHistoryRequests[1].first);
  log->cloudHistoryRequests.back().second(Json{{"ok", true}, {"hasPendingSleep", false}});
  platform.mainQueue().advance(10);
  EXPECT_EQ(log->cloudHistoryRequests.size(), 2u) << "none pending any more";

  // Asleep: the cloud keeps the message until the cat wakes.
  status({{"nightLocked", true}});
  chat().refreshChatHistory(false);
  EXPECT_TRUE(log->cloudHistoryRequests.back().first);
  log->cloudHistoryRequests.back().second(pending);
  // Ten seconds would leave room for three looks. The third request is the one made by hand above,
  // so none was scheduled while asleep.
  platform.mainQueue().advance(10);
  EXPECT_EQ(log->cloudHistoryRequests.size(), 3u);
}

// Two openings and the wake-up while a message is pending: one fetch each
// at once, then one every 3 s, not one chain each.
TEST_F(ChatWindowTest, ReChecksNeverMultiply) {
  log->cloudSession = true;
  launch();
  openFirst();
  const Json pending = {{"ok", true}, {"messages", Json::array()}, {"hasPendingSleep", true}};
  chat().openChat();
  chat().openChat();
  ASSERT_EQ(log->cloudHistoryRequests.size(), 2u);
  // Answering only schedules a look on the main queue, so the list does not grow while it is being
  // walked.
  for (auto& request : log->cloudHistoryRequests) request.second(pending);
  chat().scheduleHistoryRecheck();  // the night lock's end asks for one as well
  // Two answers and the extra call each ask for a look, yet every 3 s must add one request.
  // Answering it as pending keeps the chain alive, so a second chain would show as an extra
  // request in some round.
  for (int round = 0; round < 3; ++round) {
    size_t before = log->cloudHistoryRequests.size();
    platform.mainQueue().advance(3.0);
    ASSERT_EQ(log->cloudHistoryRequests.size(), before + 1) << "round " << round;
    log->cloudHistoryRequests.back().second(pending);
  }
}

// Values outside int64 read as zero and are not clamped: 9.3e18 is above 2^63, about 9.22e18,
// while -9223372036854775808.0 is exactly -2^63 and fits. The range has to be checked before the
// cast, because casting an infinite, NaN or too large double to an integer is undefined in C++.
// Booleans and numeric text are not converted.
TEST(SleepWindowMember, NumbersTruncateTowardZeroAndTheRestReadsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    int64_t expected;
  };
  const Case cases[] = {
      {1'700'000'000'123, 1'700'000'000'123},
      {1'700'000'000'123.9, 1'700'000'000'123},
      {-5.7, -5},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<uint64_t>::max(), 0},
      {9.3e18, 0},
      {-9.3e18, 0},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {inf, 0},
      {std::nan(""), 0},
      {"1700000000123", 0},
      {true, 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(millisecondsMember(Json{{"sleepWakeAt", c.value}}, "sleepWakeAt"), c.expected) << c.value.dump();
  }
  // A missing member, or a container that is no object at all, reads as zero instead of throwing.
  EXPECT_EQ(millisecondsMember(Json::object(), "sleepWakeAt"), 0);
  EXPECT_EQ(millisecondsMember(Json::array(), "sleepWakeAt"), 0);
}

// SleepWindow holds the wake time first and the start second. Both are zero until a status brings
// them, and the half millisecond is cut off.
TEST_F(ChatWindowTest, SleepWindowFromThePetPagesStatus) {
  launch();
  EXPECT_EQ(chat().currentSleepWindow(), (SleepWindow{0, 0}));
  status({{"sleepWakeAt", 1'700'000'300'000.5}, {"sleepSinceAt", 1'700'000'000'000}});
  EXPECT_EQ(chat().currentSleepWindow(), (SleepWindow{1'700'000'300'000, 1'700'000'000'000}));
}

}  // namespace
}  // namespace vobbin::test
