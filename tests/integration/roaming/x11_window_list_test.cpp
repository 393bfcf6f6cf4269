// The X11 window list against real windows of our test client, on a private
// Xvfb, with openbox as the window manager and without one.
#include "platform/gtk/x11_window_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "integration/roaming/x_session.h"
#include "roaming/roam_windows.h"
#include "support/temp_dir.h"

namespace vobbin {
namespace {

using platform::WindowEntry;
using platform::gtk::XcbWindowReader;
namespace layer = platform::gtk::window_layer;

xtest::Server& server() { return xtest::Server::get(); }
Rect rootRect() { return Rect{0, 0, server().width, server().height}; }

// Our test client as a child process.
class Client {
 public:
  Client() : child_({VOBBIN_ROAM_X_CLIENT}, true) { ready_ = child_.readLine(5) == "ready"; }
  bool ready() const { return ready_; }
  pid_t pid() const { return child_.pid(); }

  xcb_window_t window(const std::string& request) {
    auto answer = child_.ask("window " + request);
    if (!answer || answer->rfind("window ", 0) != 0) {
      ADD_FAILURE() << "no window for " << request << ": " << answer.value_or("(no answer)");
      return 0;
    }
    return static_cast<xcb_window_t>(std::stoul(answer->substr(7)));
  }
  void command(const std::string& verb, xcb_window_t w) {
    EXPECT_EQ(child_.ask(verb + " " + std::to_string(w)), "ok") << verb;
  }

 private:
  xtest::Child child_;
  bool ready_ = false;
};

const WindowEntry* find(const std::vector<WindowEntry>& entries, xcb_window_t w) {
  for (const auto& e : entries) {
    if (e["windowNumber"] == w) return &e;
  }
  return nullptr;
}

std::vector<xcb_window_t> order(const std::vector<WindowEntry>& entries, std::vector<xcb_window_t> among) {
  std::vector<xcb_window_t> out;
  for (const auto& e : entries) {
    auto w = e["windowNumber"].get<xcb_window_t>();
    if (std::find(among.begin(), among.end(), w) != among.end()) out.push_back(w);
  }
  return out;
}

Rect boundsOf(const WindowEntry& e) {
  const auto& b = e["bounds"];
  return Rect{b["X"].get<double>(), b["Y"].get<double>(), b["Width"].get<double>(), b["Height"].get<double>()};
}

// The outer rectangle of the top-level window that holds `w` (its frame).
Rect outerFrame(xcb_window_t w) {
  xcb_connection_t* c = server().c;
  for (int depth = 0; depth < 8; ++depth) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!tree) return {};
    xcb_window_t parent = tree->parent;
    std::free(tree);
    if (parent == server().root) break;
    w = parent;
  }
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  if (!g) return {};
  Rect r{double(g->x), double(g->y), double(g->width + 2 * g->border_width), double(g->height + 2 * g->border_width)};
  std::free(g);
  return r;
}

// What decides whether a window is on screen, for a failure's message.
std::string desktopFacts(xcb_window_t w) {
  xcb_connection_t* c = server().c;
  auto cardinal = [&](xcb_window_t of, const char* name) {
    auto value = xtest::cardinalProperty(c, of, name);
    return value ? std::to_string(*value) : std::string("none");
  };
  auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  std::ostringstream out;
  out << "current desktop " << cardinal(server().root, "_NET_CURRENT_DESKTOP") << " of "
      << cardinal(server().root, "_NET_NUMBER_OF_DESKTOPS") << "; window desktop " << cardinal(w, "_NET_WM_DESKTOP")
      << ", map state " << (a ? std::to_string(a->map_state) : "gone");
  std::free(a);
  return out.str();
}

// An EWMH request to the manager about `window`: a client message to the root.
void askManager(xcb_window_t window, const char* type, uint32_t value) {
  xcb_connection_t* c = server().c;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = xtest::internAtom(c, type);
  event.data.data32[0] = value;
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, server().root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

// Asks the manager for desktop `n`, as a pager does, and waits until it is shown.
bool showDesktop(uint32_t n) {
  xcb_connection_t* c = server().c;
  askManager(server().root, "_NET_CURRENT_DESKTOP", n);
  return xtest::waitUntil([&] { return xtest::cardinalProperty(c, server().root, "_NET_CURRENT_DESKTOP") == n; }, 5);
}

class XWindowListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xcb_connection_has_error(server().c)) GTEST_SKIP() << "no X server";
    ASSERT_TRUE(client.ready());
  }
  std::vector<WindowEntry> read() { return reader.read(rootRect(), 1); }
  // Waits until the listed windows satisfy `done`.
  bool listed(const std::function<bool(const std::vector<WindowEntry>&)>& done) {
    return xtest::waitUntil([&] { return done(read()); }, 5);
  }
  bool shown(xcb_window_t w) {
    return listed([&](const auto& e) { return find(e, w) != nullptr; });
  }

  XcbWindowReader reader{server().c, server().root};
  Client client;
};

// ---- without a window manager (these run before any is started) ----

void setWindowProperty(xcb_window_t on, const char* name, std::vector<uint32_t> values) {
  xtest::setProperty(server().c, on, name, XCB_ATOM_WINDOW, values);
}

void removeManagerProperties() {
  for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_SUPPORTING_WM_CHECK"}) {
    xcb_delete_property(server().c, server().root, xtest::internAtom(server().c, name));
  }
  std::free(xcb_get_input_focus_reply(server().c, xcb_get_input_focus(server().c), nullptr));
}

using NoWindowManager = XWindowListTest;

TEST_F(NoWindowManager, TheListCannotBeReadWithoutALiveManager) {
  ASSERT_FALSE(xtest::managerRunning(server().c, server().root));
  xcb_window_t w = client.window("100 100 300 200");
  EXPECT_TRUE(read().empty());

  // A stacking list left behind, with a check window that is gone or that
  // does not name itself, is no list.
  xcb_connection_t* c = server().c;
  xcb_window_t check = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, check, server().root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  setWindowProperty(server().root, "_NET_CLIENT_LIST_STACKING", {w});
  setWindowProperty(server().root, "_NET_SUPPORTING_WM_CHECK", {check});
  setWindowProperty(check, "_NET_SUPPORTING_WM_CHECK", {server().root});
  EXPECT_TRUE(read().empty());
  // A check window that names itself is a manager: the same list reads.
  setWindowProperty(check, "_NET_SUPPORTING_WM_CHECK", {check});
  auto entries = read();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["windowNumber"], w);
  xcb_destroy_window(c, check);
  EXPECT_TRUE(read().empty());
  removeManagerProperties();
}

TEST_F(NoWindowManager, AManagerThatQuitLeavesNoList) {
  test::TempDir home;
  auto wm = xtest::startOpenbox(server().c, server().root, home.path());
  if (!wm) GTEST_SKIP() << "openbox did not start";
  xcb_window_t w = client.window("100 100 300 200");
  ASSERT_TRUE(shown(w));
  wm->stop();
  EXPECT_TRUE(xtest::waitUntil([&] { return read().empty(); }, 5));
  removeManagerProperties();
}

// ---- under openbox ----

class Openbox : public XWindowListTest {
 protected:
  static void SetUpTestSuite() {
    if (xcb_connection_has_error(server().c)) return;
    home_ = std::make_unique<test::TempDir>();
    wm_ = xtest::startOpenbox(server().c, server().root, home_->path());
  }
  static void TearDownTestSuite() {
    wm_.reset();
    home_.reset();
  }
  void SetUp() override {
    XWindowListTest::SetUp();
    if (!wm_) GTEST_SKIP() << "openbox did not start";
  }

  static inline std::unique_ptr<test::TempDir> home_;
  static inline std::unique_ptr<xtest::Child> wm_;
};

TEST_F(Openbox, FrontToBackInStackingOrder) {
  xcb_window_t a = client.window("100 100 300 200");
  xcb_window_t b = client.window("150 150 300 200");
  xcb_window_t c = client.window("200 200 300 200");
  ASSERT_TRUE(listed([&](const auto& e) { return order(e, {a, b, c}).size() == 3; }));
  // Openbox may stack a new window under the focused one: stacked here as a pager would.
  for (xcb_window_t w : {a, b, c}) client.command("raise", w);
  EXPECT_TRUE(listed([&](const auto& e) { return order(e, {a, b, c}) == std::vector<xcb_window_t>{c, b, a}; }));
  client.command("raise", a);
  EXPECT_TRUE(listed([&](const auto& e) { return order(e, {a, b, c}) == std::vector<xcb_window_t>{a, c, b}; }));
}

TEST_F(Openbox, BoundsAreTheDecoratedFrameWithoutClientShadows) {
  xcb_window_t decorated = client.window("100 150 300 200");
  xcb_window_t shadowed = client.window("600 300 200 100 undecorated shadow=10");
  ASSERT_TRUE(shown(decorated) && shown(shadowed));
  auto entries = read();
  Rect frame = outerFrame(decorated);
  EXPECT_EQ(boundsOf(*find(entries, decorated)), frame);
  EXPECT_GT(frame.size.height, 200) << "a title bar";
  Rect outer = outerFrame(shadowed);
  EXPECT_EQ(boundsOf(*find(entries, shadowed)),
            (Rect{outer.origin.x + 10, outer.origin.y + 10, outer.size.width - 20, outer.size.height - 20}));

  // Bounds run from the primary monitor's top left, in logical pixels.
  auto offset = reader.read(Rect{100, 50, 1000, 700}, 1);
  EXPECT_EQ(boundsOf(*find(offset, decorated)),
            (Rect{frame.origin.x - 100, frame.origin.y - 50, frame.size.width, frame.size.height}));
  auto doubled = reader.read(rootRect(), 2);
  EXPECT_EQ(boundsOf(*find(doubled, decorated)),
            (Rect{frame.origin.x / 2, frame.origin.y / 2, frame.size.width / 2, frame.size.height / 2}));
}

TEST_F(Openbox, MinimisedAndOtherDesktopWindowsAreNotOnScreen) {
  xcb_window_t minimised = client.window("100 100 300 200");
  xcb_window_t elsewhere = client.window("150 150 300 200 desktop=1");
  xcb_window_t everywhere = client.window("200 200 300 200 desktop=4294967295");
  ASSERT_TRUE(shown(minimised) && shown(everywhere));
  // Under load openbox may let the window on desktop 1 take the focus when it
  // maps, and follow it there; once the later window is listed, that is done.
  ASSERT_TRUE(showDesktop(0));
  // It may also have been brought to this desktop instead (the same focus
  // decision); asked once more, now that the manager knows it.
  askManager(elsewhere, "_NET_WM_DESKTOP", 1);
  ASSERT_TRUE(xtest::waitUntil([&] { return xtest::cardinalProperty(server().c, elsewhere, "_NET_WM_DESKTOP") == 1u; }, 5))
      << desktopFacts(elsewhere);
  client.command("minimise", minimised);
  EXPECT_TRUE(listed([&](const auto& e) { return !find(e, minimised); }));
  // Both are still the manager's clients.
  auto clients = reader.clients().frontToBack;
  for (xcb_window_t w : {minimised, elsewhere}) {
    EXPECT_NE(std::find(clients.begin(), clients.end(), w), clients.end());
  }
  auto entries = read();
  EXPECT_EQ(find(entries, elsewhere), nullptr) << desktopFacts(elsewhere);
  EXPECT_NE(find(entries, everywhere), nullptr);
}

TEST_F(Openbox, LayersAndWhatTheEntryRulesKeep) {
  const struct {
    const char* request;
    std::optional<int> layer;  // none: not listed
  } cases[] = {
      {"0 760 1280 40 type=dock strut-bottom=40", layer::kDock},
      {"100 100 300 200 above", layer::kFloating},
      {"150 150 300 200 type=utility", layer::kFloating},
      {"200 200 300 200 type=notification", layer::kStatus},
      {"250 250 300 200 type=splash", layer::kPopUp},
      {"300 300 300 200 type=dialog", 0},
      {"350 350 300 200 type=normal", 0},
      {"400 400 300 200", 0},
      {"0 0 1280 800 type=desktop", std::nullopt},
  };
  std::vector<xcb_window_t> windows;
  for (const auto& c : cases) windows.push_back(client.window(c.request));
  xcb_window_t last = windows[windows.size() - 2];
  ASSERT_TRUE(shown(last));
  auto entries = read();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].request);
    const WindowEntry* e = find(entries, windows[i]);
    ASSERT_EQ(e != nullptr, cases[i].layer.has_value());
    if (e) {
      EXPECT_EQ((*e)["layer"], *cases[i].layer);
    }
  }
  // Kept above: in front of the ordinary window made after it.
  EXPECT_EQ(order(entries, {windows[1], last}), (std::vector<xcb_window_t>{windows[1], last}));

  // The entry rules keep the ordinary windows of other processes only.
  auto ours = [&](int64_t ownPid) {
    std::vector<int64_t> ids;
    for (const auto& w : roamWindows(entries, ownPid, rootRect().size.height)) {
      if (std::find(windows.begin(), windows.end(), w.id) != windows.end()) ids.push_back(w.id);
    }
    return ids;
  };
  // In any order: openbox may stack a new window under the focused one.
  auto kept = ours(getpid());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<int64_t>{windows[5], windows[6], windows[7]}));
  EXPECT_TRUE(ours(client.pid()).empty());
}

TEST_F(Openbox, OwnersFromThePidOrFromTheServer) {
  const char* requests[] = {"100 100 300 200", "150 150 300 200 bad-pid", "200 200 300 200 no-pid",
                         "250 250 300 200 bad-type"};
  std::vector<xcb_window_t> windows;
  for (const char* request : requests) windows.push_back(client.window(request));
  ASSERT_TRUE(shown(windows.back()));
  auto entries = read();
  for (size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    const WindowEntry* e = find(entries, windows[i]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((*e)["ownerPid"], client.pid());
    EXPECT_EQ((*e)["ownerName"], "roam_x_client");
    EXPECT_EQ((*e)["layer"], 0);  // a type of the wrong format counts as none
  }
}

TEST_F(Openbox, AWindowDestroyedMidReadIsLeftOut) {
  xcb_window_t a = client.window("100 100 300 200");
  xcb_window_t b = client.window("150 150 300 200");
  xcb_window_t c = client.window("200 200 300 200");
  ASSERT_TRUE(listed([&](const auto& e) { return order(e, {a, b, c}).size() == 3; }));
  auto clients = reader.clients();
  // The manager may stack a new window under the focused one; the read keeps
  // the list's order either way.
  std::vector<xcb_window_t> survivors;
  std::copy_if(clients.frontToBack.begin(), clients.frontToBack.end(), std::back_inserter(survivors),
               [&](xcb_window_t w) { return w == a || w == c; });
  ASSERT_EQ(survivors.size(), 2u);
  client.command("destroy", b);
  // A number that was never a window goes the same way.
  clients.frontToBack.insert(clients.frontToBack.begin(), 0x7ffffff0u);
  auto entries = reader.entries(clients, rootRect(), 1);
  EXPECT_EQ(order(entries, {a, b, c}), survivors);
  EXPECT_EQ(find(entries, 0x7ffffff0u), nullptr);
  EXPECT_EQ(xcb_connection_has_error(server().c), 0);
  // The focus passes on when b goes, and may raise what it reaches.
  auto after = order(read(), {a, b, c});
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<xcb_window_t>{a, c}));
}

// ---- the watch: what tells a list read anew from the last one ----

class Watched : public Openbox {
 protected:
  void SetUp() override {
    Openbox::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(watch.ok());
  }
  // Follows the manager's clients, then waits until nothing more arrives for half a second
  // (a loaded window manager answers late).
  void settle() {
    watch.follow(reader.clients().frontToBack);
    xtest::waitUntil([&] { return !watch.drain() && !xtest::waitUntil([&] { return watch.drain(); }, 0.5); }, 8);
  }
  bool changes(double seconds = 2) { return xtest::waitUntil([&] { return watch.drain(); }, seconds); }
  void setCardinals(xcb_window_t w, const char* property, std::vector<uint32_t> values) {
    xtest::setProperty(server().c, w, property, XCB_ATOM_CARDINAL, values);
  }

  platform::gtk::XcbListWatch watch{nullptr};
};

TEST_F(Watched, ChangesOfTheListAreSeenAndOthersAreNot) {
  xcb_window_t a = client.window("100 100 300 200");
  xcb_window_t b = client.window("500 300 300 200");
  ASSERT_TRUE(listed([&](const auto& e) { return order(e, {a, b}).size() == 2; }));
  settle();
  EXPECT_FALSE(changes(0.5)) << "a quiet desktop";

  // Neither the root's focus nor a client's title is part of the list.
  xcb_atom_t active = xtest::internAtom(server().c, "_NET_ACTIVE_WINDOW");
  xcb_change_property(server().c, XCB_PROP_MODE_REPLACE, server().root, active, XCB_ATOM_WINDOW, 32, 1, &a);
  xcb_change_property(server().c, XCB_PROP_MODE_REPLACE, a, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 5, "title");
  xcb_flush(server().c);
  EXPECT_FALSE(changes(0.5));

  const struct {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"moved a pixel", [&] {
         uint32_t x = 101;
         xcb_configure_window(server().c, a, XCB_CONFIG_WINDOW_X, &x);
         xcb_flush(server().c);
       }},
      {"client-side shadows", [&] { setCardinals(b, "_GTK_FRAME_EXTENTS", {4, 4, 4, 4}); }},
      {"moved to another desktop", [&] { setCardinals(b, "_NET_WM_DESKTOP", {1}); }},
      {"raised", [&] { client.command("raise", a); }},
      {"minimised", [&] { client.command("minimise", b); }},
      {"a new window", [&] { client.window("300 400 200 100"); }},
      {"destroyed", [&] { client.command("destroy", a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_TRUE(changes());
    settle();
  }
}

TEST_F(Watched, KeptPropertiesAreAskedAgainOnceChanged) {
  // Read as the application reads with its watch.
  auto read = [&] {
    watch.drain();
    return platform::gtk::readWatched(reader, &watch, rootRect(), 1).entries;
  };
  auto listedWatched = [&](const std::function<bool(const std::vector<WindowEntry>&)>& done) {
    return xtest::waitUntil([&] { return done(read()); }, 5);
  };
  xcb_window_t a = client.window("100 100 300 200");
  xcb_window_t b = client.window("500 300 300 200");
  ASSERT_TRUE(listedWatched([&](const auto& e) { return order(e, {a, b}).size() == 2; }));
  const Rect frameOfA = boundsOf(*find(read(), a));
  auto setAtoms = [&](xcb_window_t w, const char* property, const std::vector<const char*>& names) {
    std::vector<uint32_t> atoms;
    for (const char* name : names) atoms.push_back(xtest::internAtom(server().c, name));
    xtest::setProperty(server().c, w, property, XCB_ATOM_ATOM, atoms);
  };
  const struct {
    const char* name;
    std::function<void()> act;
    std::function<bool(const std::vector<WindowEntry>&)> seen;
  } cases[] = {
      {"moved to another desktop", [&] { setCardinals(b, "_NET_WM_DESKTOP", {1}); },
       [&](const auto& e) { return !find(e, b); }},
      {"back on this one", [&] { setCardinals(b, "_NET_WM_DESKTOP", {0}); },
       [&](const auto& e) { return find(e, b) != nullptr; }},
      {"kept above", [&] { setAtoms(a, "_NET_WM_STATE", {"_NET_WM_STATE_ABOVE"}); },
       [&](const auto& e) { return find(e, a) && (*find(e, a))["layer"] == layer::kFloating; }},
      {"new frame extents", [&] { setCardinals(a, "_NET_FRAME_EXTENTS", {0, 0, 0, 0}); },
       [&](const auto& e) { return find(e, a) && boundsOf(*find(e, a)).size.height < frameOfA.size.height; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_TRUE(listedWatched(c.seen));
  }
}

TEST_F(Watched, OwnFramesMovingAreNoNews) {
  xcb_window_t own = client.window("100 100 300 200");
  xcb_window_t other = client.window("500 300 300 200");
  ASSERT_TRUE(listed([&](const auto& e) { return order(e, {own, other}).size() == 2; }));
  watch.setOwnClients({own});
  settle();
  auto moveTo = [&](xcb_window_t w, uint32_t x) {
    xcb_configure_window(server().c, w, XCB_CONFIG_WINDOW_X, &x);
    xcb_flush(server().c);
  };
  moveTo(own, 140);
  EXPECT_FALSE(changes(0.5)) << "an own window moved";
  moveTo(other, 520);
  EXPECT_TRUE(changes()) << "another program's window moved";
  settle();
  // Withdrawn and shown again, it is framed anew; the new frame is known too.
  client.command("withdraw", own);
  client.command("map", own);
  EXPECT_TRUE(changes());
  settle();
  moveTo(own, 180);
  EXPECT_FALSE(changes(0.5)) << "moved in its new frame";
  moveTo(other, 540);
  EXPECT_TRUE(changes());
}

}  // namespace
}  // namespace vobbin
