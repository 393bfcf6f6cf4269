// Drives the GTK backend for real: windows on a private X server, web views
// with their own web processes, the web-process extension, timers, menus.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "common/files.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/main_queue.h"
#include "support/glib_spin.h"
#include "unit/platform/window_rules.h"
#include "support/temp_dir.h"

// Toolkit and X headers last: X defines macros such as Status and None.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/XInput2.h>

namespace {

using namespace vobbin;
using namespace vobbin::platform;
using PWindow = vobbin::platform::Window;

// Borrowed: main owns the platform, sets this before the tests run and clears it before the
// platform is destroyed. The tests share this one platform and its main queue, so an observer, a
// timer, a main menu or a loop setting that one test leaves behind would act in the tests after
// it.
Platform* gPlatform = nullptr;
std::string gDir;  // a temporary folder with the test pages

// ---- bounded waits: every wait ends by a GLib timeout ----

using vobbin::platform::gtk::testing::spinFor;
using vobbin::platform::gtk::testing::spinUntil;

// ---- X helpers ----

Display* dpy() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

::Window xidOf(PWindow& window) {
  // GTK makes the GdkWindow when the widget is realised, so a window that was never shown gives 0
  // here. Callers take the number after waitMapped for that reason.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk::gtkWindowOf(window)));
  return gdk ? GDK_WINDOW_XID(gdk) : 0;
}

// False lets the server create an atom nobody has used yet, so an unknown name gives a number that
// matches nothing in a property, not None.
Atom atom(const char* name) { return XInternAtom(dpy(), name, False); }

// The type must be the one the property is stored with, XA_ATOM for state and window type lists
// and XA_CARDINAL for the desktop number: X returns no data for a property asked for under another
// type.
std::vector<unsigned long> longsProperty(::Window window, const char* name, Atom type) {
  return platform::gtk::cardinals(dpy(), window, atom(name), type, 1024);
}

bool hasAtom(const std::vector<unsigned long>& atoms, const char* name) {
  return std::find(atoms.begin(), atoms.end(), atom(name)) != atoms.end();
}

// Gives the window's place in X's own root coordinates, y down from the top, unlike
// PWindow::frame(). The x and y in the attributes count from the parent window, which is not the
// root once a manager has framed the window, so the window's corner is translated to the root
// instead.
Rect x11Geometry(::Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(dpy(), window, &attributes);
  int x = 0, y = 0;
  ::Window child = None;
  XTranslateCoordinates(dpy(), window, DefaultRootWindow(dpy()), 0, 0, &x, &y, &child);
  return Rect{double(x), double(y), double(attributes.width), double(attributes.height)};
}

// Tells how much of the window takes pointer input: 0 is an empty shape, which lets clicks
// through, and a window with no shape of its own counts as one rectangle. The count starts at -1
// so that a failed request cannot pass for an empty shape.
int inputRectangles(::Window window) {
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy(), window, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

GdkRectangle primaryGeometry() {
  GdkRectangle r{};
  gdk_monitor_get_geometry(gtk::primaryGdkMonitor(), &r);
  return r;
}

// Core coordinates run up from the bottom of the primary screen and X's run down from its top, so
// a rectangle's X y is screenHeight() - (y + height). On a screen 800 high, core y 60 with height
// 200 is X y 540. The same sum turns an X y back into a core y.
double screenHeight() { return primaryGeometry().height; }

// Runs the tool to its end, so the input has been sent when this returns, but the main loop has
// not turned meanwhile: what GTK makes of the input shows only after a later spin. A true result
// needs both a started program and a zero exit status.
bool xdotool(std::vector<std::string> args) {
  // Has to come before the pointers are collected: inserting moves the strings, and a data()
  // pointer taken earlier would no longer be valid.
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  gboolean ok = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                             &status, nullptr);
  return ok && status == 0;
}

std::shared_ptr<PWindow> makeWindow(WindowStyle style, Rect frame) {
  WindowOptions options;
  options.style = style;
  options.contentRect = frame;
  return gPlatform->makeWindow(options);
}

// Builds the kind of window most tests here use: kept above, on all workspaces and out of the
// taskbar. It is not shown yet, so a test can still set what must hold before the window exists on
// the server.
std::shared_ptr<PWindow> makePanel(Rect frame) {
  WindowOptions options;
  options.style = WindowStyle::Panel;
  options.contentRect = frame;
  options.floating = true;
  options.allWorkspaces = true;
  options.skipTaskbar = true;
  return gPlatform->makeWindow(options);
}

// Waits first for GTK's own mapped flag, then for the server to work through the requests sent so
// far, and then turns the loop briefly so that the events sent back are handled before the test
// goes on. It takes at least 50 ms, which matters to tests that time their clicks.
bool waitMapped(PWindow& window) {
  GtkWidget* widget = GTK_WIDGET(gtk::gtkWindowOf(window));
  bool ok = spinUntil([&] { return gtk_widget_get_mapped(widget); }, 5);
  XSync(dpy(), False);
  spinFor(0.05);
  return ok;
}

// ---- dispatch ----

TEST(Dispatch, PostFromAnotherThreadRunsOnTheMainThreadInOrder) {
  auto& queue = gPlatform->dispatch().main();
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread poster([&] {
    queue.post([&] { order.push_back(1); });
    queue.post([&] {
      order.push_back(2);
      ranOn = std::this_thread::get_id();
    });
  });
  // Joined before the loop turns, so both posts are already queued when the first one runs. The
  // tasks run in the loop of this thread, which is why the vector needs no lock.
  poster.join();
  ASSERT_TRUE(spinUntil([&] { return order.size() == 2; }, 5));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Dispatch, CancelledWorkItemNeverRunsAndOthersDo) {
  auto& queue = gPlatform->dispatch().main();
  bool cancelledRan = false, keptRan = false;
  auto cancelled = queue.postAfter(0.05, [&] { cancelledRan = true; });
  auto kept = queue.postAfter(0.05, [&] { keptRan = true; });
  cancelled->cancel();
  EXPECT_TRUE(cancelled->isCancelled());
  ASSERT_TRUE(spinUntil([&] { return keptRan; }, 5));
  // Both items were due at the same moment, so the kept one having run is no proof yet. The extra
  // time gives the cancelled one its chance to show up wrongly.
  spinFor(0.15);
  EXPECT_FALSE(cancelledRan);
  // Having run is not the same as being cancelled: the item still answers false afterwards.
  EXPECT_FALSE(kept->isCancelled());
}

TEST(Dispatch, DefaultTimersPauseWhileMenusAreTrackedCommonOnesDoNot) {
  auto& queue = gPlatform->dispatch().main();
  int defaultTicks = 0, commonTicks = 0;
  auto defaultTimer = queue.scheduleTimer(0.01, TimerMode::Default, [&] { ++defaultTicks; });
  auto commonTimer = queue.scheduleTimer(0.01, TimerMode::Common, [&] { ++commonTicks; });
  queue.setMenuTracking(true);
  spinFor(0.2);
  EXPECT_EQ(defaultTicks, 0);
  // 0.2 s at 10 ms is about 20 ticks. Asking for more than 5 shows that the timer runs while
  // leaving room for a busy machine.
  EXPECT_GT(commonTicks, 5);
  queue.setMenuTracking(false);
  EXPECT_TRUE(spinUntil([&] { return defaultTicks >= 3; }, 5));

  // A shown GtkMenu of ours is menu tracking too.
  auto menu = gPlatform->makeMenu("menu");
  menu->addItem("item", "", 0, [] {});
  GtkWidget* gtkMenu = GTK_WIDGET(gtk::gtkMenuOf(*menu));
  gtk_widget_show(gtkMenu);
  spinFor(0.05);
  // Taken after a short spin, not right after showing the menu, so that a tick on its way at that
  // moment is in the count and cannot pass for one made while the menu is up.
  int before = defaultTicks;
  spinFor(0.15);
  EXPECT_EQ(defaultTicks, before);
  gtk_widget_hide(gtkMenu);
  EXPECT_TRUE(spinUntil([&] { return defaultTicks >= before + 3; }, 5));
}

TEST(Dispatch, SixtyHertzTimerKeepsItsIntervalAndStopsWhenInvalidated) {
  auto& queue = gPlatform->dispatch().main();
  std::vector<double> stamps;
  double start = queue.uptime();
  auto timer = queue.scheduleTimer(1.0 / 60, TimerMode::Common, [&] { stamps.push_back(queue.uptime()); });
  // 31 stamps enclose 30 intervals, which is what the average below divides by.
  ASSERT_TRUE(spinUntil([&] { return stamps.size() >= 31; }, 10));
  timer->invalidate();
  size_t count = stamps.size();
  spinFor(0.1);
  EXPECT_EQ(stamps.size(), count);
  // Never early: whole-millisecond rounding down (16 ms) would fall short.
  EXPECT_GE(stamps.front() - start, 1.0 / 60 - 0.0005);
  // Taken over 30 intervals so that one late tick and the next one even out. The bound is 16.67 -
  // 0.5 = 16.17 ms, which a steady 16 ms timer would miss. There is no upper bound, since a busy
  // machine may make any tick late.
  double average = (stamps[30] - stamps[0]) / 30;
  EXPECT_GE(average, 1.0 / 60 - 0.0005);
}

TEST(Dispatch, TimerInvalidatedFromItsOwnTaskStops) {
  auto& queue = gPlatform->dispatch().main();
  int ticks = 0;
  // Declared before it is filled so that the task can reach it by reference. The reset destroys
  // the timer while its task is still running, so a timer must keep the running task usable until
  // it returns and must not arm itself again afterwards.
  std::unique_ptr<Timer> timer;
  timer = queue.scheduleTimer(0.01, TimerMode::Default, [&] {
    ++ticks;
    timer.reset();
  });
  spinFor(0.15);
  EXPECT_EQ(ticks, 1);
}

TEST(Dispatch, ClocksAndBackgroundQueues) {
  auto& queue = gPlatform->dispatch().main();
  EXPECT_GT(queue.uptime(), 0);
  // time() gives whole seconds, so the two clocks may differ by nearly one second even when both
  // are right.
  EXPECT_NEAR(queue.wallClock(), static_cast<double>(time(nullptr)), 2);
  auto serial = gPlatform->dispatch().makeSerialQueue("test");
  std::atomic<int> done{0};
  // Filled on the serial queue's side without a lock: the items of one serial queue do not
  // overlap. It is read here only after the completions have arrived, and each of those is posted
  // after its push_back.
  std::vector<int> order;
  // Completions hop back to the main queue, as the program's own do.
  for (int i = 0; i < 5; ++i) {
    serial->async([&, i] {
      order.push_back(i);
      queue.post([&] { ++done; });
    });
  }
  // The sixth completion comes from a shared background queue; with the five serial ones it makes
  // the 6 waited for. It is not part of the order check, since nothing orders it against them.
  gPlatform->dispatch().global(QualityOfService::Utility).async([&] { queue.post([&] { ++done; }); });
  ASSERT_TRUE(spinUntil([&] { return done == 6; }, 5));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// While the loop is due within a frame, what arrives waits for the next
// step's wake; when it is not, it wakes the loop at once. A pipe stands in
// for the X connection (written in a step, before the loop sleeps), and a
// post from another thread for WebKit's (made while the loop sleeps).
TEST(Dispatch, WakeupsWaitForAStepDueWithinAFrame) {
  enum class Kind { Input, Post };
  struct Row {
    Kind kind;
    double interval;
    // With a step due in 16.7 ms the input or post is held for it; with one due in 500 ms it must
    // not be. The same event is sent in both cases, so the interval alone decides.
    bool waitsForTheStep;  // else it is handled within 0.3 s of its write or post
  };
  const Row rows[] = {
      {Kind::Input, 1.0 / 60, true},
      {Kind::Input, 0.5, false},
      {Kind::Post, 1.0 / 60, true},
      {Kind::Post, 0.5, false},
  };
  auto& queue = gPlatform->dispatch().main();
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.kind == Kind::Input ? "input" : "post") << " " << row.interval);
    int fds[2];
    // Non-blocking, so that a read in the watch can never stall the loop the test is timing.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    // A setting of the whole loop, not of this queue's timer: it is switched off again at the end
    // of each row, or the tests after this one would find their wakeups held back.
    gtk::deferWakeupsWithinAFrame(true);
    struct Seen {
      MainQueue& queue;
      // Atomic because the posting thread writes it while the loop's own thread reads it.
      // handledAt is written and read on the loop's thread alone. In both, -1 means that it has
      // not happened yet.
      std::atomic<double> sentAt{-1};
      double handledAt = -1;
    } seen{queue};
    // Attached before the timer: the pipe's turn in the loop comes first, so
    // the byte a step writes is not read in that step's own turn.
    guint watch = gtk::addFdWatch(
        fds[0], G_IO_IN,
        [](int fd, GIOCondition, gpointer data) -> gboolean {
          auto* s = static_cast<Seen*>(data);
          char c;
          // The byte has to be taken out: a pipe with something left in it stays readable, and the
          // watch would fire in each turn and overwrite the time.
          if (read(fd, &c, 1) == 1) s->handledAt = s->queue.uptime();
          return G_SOURCE_CONTINUE;
        },
        &seen);
    std::thread poster;
    std::vector<double> stepsAt;
    auto timer = queue.scheduleTimer(row.interval, TimerMode::Common, [&] {
      stepsAt.push_back(queue.uptime());
      // The event is sent once, from the second step, when the timer is already running at its
      // pace. Later steps only add their times, which the check below needs.
      if (stepsAt.size() != 2) return;
      if (row.kind == Kind::Input) {
        seen.sentAt = queue.uptime();
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        return;
      }
      poster = std::thread([&] {
        // Long enough for the loop to have gone to sleep after the step, and short enough to leave
        // about 10 ms of a 16.7 ms interval, so that a wrong immediate wake is clearly earlier
        // than the next step.
        std::this_thread::sleep_for(std::chrono::milliseconds(6));
        // Noted before the post, so the time of handling cannot come out earlier than the time of
        // sending.
        seen.sentAt = queue.uptime();
        queue.post([&] { seen.handledAt = queue.uptime(); });
      });
    });
    // Until it is handled and, for a row that waits, a step came after it.
    EXPECT_TRUE(spinUntil(
        [&] {
          return seen.handledAt >= 0 && (!row.waitsForTheStep || (!stepsAt.empty() && stepsAt.back() > seen.sentAt));
        },
        5));
    // An input row starts no thread, and neither does a post row that timed out before its second
    // step, hence the test. A running thread must be joined before the values it refers to go out
    // of scope, and destroying it unjoined would end the program.
    if (poster.joinable()) poster.join();
    timer->invalidate();
    // Goes before the descriptors are closed, so the loop never polls a closed one, or one the
    // system has handed out again.
    g_source_remove(watch);
    gtk::deferWakeupsWithinAFrame(false);
    close(fds[0]);
    close(fds[1]);
    if (!row.waitsForTheStep) {
      // Tells the two behaviours apart: an event held for the next step of the 0.5 s timer would
      // arrive about half a second after an input, or 494 ms after a post, well beyond 0.3 s.
      EXPECT_LT(seen.handledAt - seen.sentAt, 0.3);
      continue;
    }
    // Handled at the wake of the first step after it (in that turn, or the
    // one before the step's own: the step's priority is lower), however late
    // a busy machine let the other thread post.
    auto next = std::find_if(stepsAt.begin(), stepsAt.end(), [&](double at) { return at > seen.sentAt; });
    ASSERT_NE(next, stepsAt.end());
    // Take steps at 16.7, 33.3 and 50 ms and a post at 39.3 ms: the next step is the one at 50 ms,
    // so handling must not come before 48 ms. The 2 ms allow for the work running just ahead of
    // the step in the same wake.
    EXPECT_GE(seen.handledAt, *next - 0.002);
    EXPECT_LT(seen.handledAt - seen.sentAt, 1.0);
  }
}

// WebKit hands its threads' work to the main loop through a source of
// G_PRIORITY_HIGH_IDLE. When that work comes in while the loop sleeps until a
// step, the step and the work run in one turn of the loop, not in two. (A
// try is void when the work is seen before the loop sleeps: the post waits
// 6 ms for it, which a busy machine may not give.)
TEST(Dispatch, AStepRunsInTheTurnOfWorkWaitingAtWebKitsPriority) {
  auto& queue = gPlatform->dispatch().main();
  gtk::deferWakeupsWithinAFrame(true);
  // GLib allocates this as one block of the size given to g_source_new and treats its start as the
  // GSource, so base must stay the first member. No constructor runs, which is why the other
  // fields are set by hand after each allocation.
  struct Work {
    GSource base;
    int* turns;
    int ranAt;
  };
  // Static because GLib keeps the pointer for the life of the source. With no prepare or check
  // function, the ready time alone decides when the source runs.
  static GSourceFuncs funcs = {nullptr, nullptr,
                               [](GSource* source, GSourceFunc, gpointer) -> gboolean {
                                 auto* w = reinterpret_cast<Work*>(source);
                                 w->ranAt = *w->turns;
                                 // Switches the source off until its ready time is set again. Left
                                 // at 0, a time long past, it would be due in each turn and
                                 // overwrite the turn it noted.
                                 g_source_set_ready_time(source, -1);
                                 return G_SOURCE_CONTINUE;
                               },
                               nullptr, nullptr, nullptr};
  int turns = 0;
  // Used as a counter of the loop's turns: the condition adds one each time the queue asks it and
  // then answers false, so the empty action never runs. Two things that note the same number ran
  // between the same two askings.
  auto counter = queue.addTurnCheck([&] { return ++turns, false; }, [] {});
  bool together = false;
  for (int attempt = 0; attempt < 3 && !together; ++attempt) {
    auto* work = reinterpret_cast<Work*>(g_source_new(&funcs, sizeof(Work)));
    work->turns = &turns;
    work->ranAt = -1;
    g_source_set_priority(&work->base, G_PRIORITY_HIGH_IDLE);
    g_source_attach(&work->base, nullptr);
    std::thread poster;
    int steps = 0, stepAt = -1;
    auto timer = queue.scheduleTimer(1.0 / 60, TimerMode::Common, [&] {
      // The second step starts the thread that makes the work ready 6 ms later, while the loop
      // should be asleep. The third step is the one the work should share a turn with, so it notes
      // its turn.
      if (++steps == 2) {
        poster = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(6));
          // May be called from another thread: it makes the source due at once and wakes the loop
          // that the source is attached to.
          g_source_set_ready_time(&work->base, 0);
        });
      } else if (steps == 3) {
        stepAt = turns;
      }
    });
    EXPECT_TRUE(spinUntil([&] { return stepAt >= 0 && work->ranAt >= 0; }, 5));
    if (poster.joinable()) poster.join();
    timer->invalidate();
    together = stepAt == work->ranAt;
    // The thread was joined above and can no longer touch the source. Destroying takes it out of
    // the loop, and the unref then gives up the reference held since g_source_new, which frees the
    // block.
    g_source_destroy(&work->base);
    g_source_unref(&work->base);
  }
  gtk::deferWakeupsWithinAFrame(false);
  EXPECT_TRUE(together);
}

// ---- windows ----

TEST(Windows, PanelIsArgbKeptAboveStickyAndOutOfTaskbarAndPager) {
  auto panel = makePanel(Rect{100, 200, 340, 365});
  panel->orderFrontRegardless();
  ASSERT_TRUE(waitMapped(*panel));
  ::Window xid = xidOf(*panel);
  XWindowAttributes attributes{};
  XGetWindowAttributes(dpy(), xid, &attributes);
  // 32 bits a pixel means a visual with an alpha channel, which see-through areas need; an
  // ordinary window has 24.
  EXPECT_EQ(attributes.depth, 32);
  auto states = longsProperty(xid, "_NET_WM_STATE", XA_ATOM);
  EXPECT_TRUE(hasAtom(states, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(hasAtom(states, "_NET_WM_STATE_STICKY"));
  EXPECT_TRUE(hasAtom(states, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(hasAtom(states, "_NET_WM_STATE_SKIP_PAGER"));
  // The value by which the desktop property says "on all desktops" instead of naming one.
  EXPECT_EQ(longsProperty(xid, "_NET_WM_DESKTOP", XA_CARDINAL), (std::vector<unsigned long>{0xFFFFFFFFul}));
  EXPECT_TRUE(hasAtom(longsProperty(xid, "_NET_WM_WINDOW_TYPE", XA_ATOM), "_NET_WM_WINDOW_TYPE_UTILITY"));
  XWMHints* hints = XGetWMHints(dpy(), xid);
  ASSERT_NE(hints, nullptr);
  // The input field means something only when this flag is set. Set, with input false, it asks a
  // window manager not to give the panel the keyboard focus.
  EXPECT_TRUE(hints->flags & InputHint);
  EXPECT_FALSE(hints->input);
  XFree(hints);
  EXPECT_TRUE(panel->isVisible());
  panel->orderOut();
  EXPECT_FALSE(panel->isVisible());
}

TEST(Windows, ClickThroughEmptiesTheInputShapeAndSurvivesRealisation) {
  auto panel = makePanel(Rect{100, 100, 200, 150});
  panel->setIgnoresMouseEvents(true);  // before the window exists on the server
  EXPECT_TRUE(panel->ignoresMouseEvents());
  panel->orderFrontRegardless();
  ASSERT_TRUE(waitMapped(*panel));
  ::Window xid = xidOf(*panel);
  EXPECT_EQ(inputRectangles(xid), 0);
  panel->setIgnoresMouseEvents(false);
  XSync(dpy(), False);
  EXPECT_GE(inputRectangles(xid), 1);
  panel->setIgnoresMouseEvents(true);
  XSync(dpy(), False);
  // Going back to an empty shape is checked as well as leaving it: the first setting was made
  // before the window existed, while these two change a live window.
  EXPECT_EQ(inputRectangles(xid), 0);
}

TEST(Windows, FrameRoundTripsInCoreCoordinates) {
  auto panel = makePanel(Rect{40, 30, 200, 100});
  panel->orderFrontRegardless();
  ASSERT_TRUE(waitMapped(*panel));
  const Rect target{150, 60, 300, 200};
  panel->setFrame(target);
  EXPECT_EQ(panel->frame(), target);  // at once, before the server answers
  ::Window xid = xidOf(*panel);
  const Rect expected{150, screenHeight() - (60 + 200), 300, 200};
  EXPECT_TRUE(spinUntil([&] { return x11Geometry(xid) == expected; }, 5)) << x11Geometry(xid).origin.y;
  spinFor(0.1);
  // The server's answer has come in by now; turning it back into core coordinates must give the
  // same rectangle, or the frame would drift with each report.
  EXPECT_EQ(panel->frame(), target);
  panel->setFrameOrigin({10.5, 20});
  // The half point is kept in the frame although X places windows at whole pixels. That is why the
  // check after this one looks at y alone: 20 + 200 puts the top edge 220 above the bottom of the
  // screen.
  EXPECT_EQ(panel->frame(), (Rect{10.5, 20, 300, 200}));
  EXPECT_TRUE(spinUntil([&] { return x11Geometry(xid).origin.y == screenHeight() - 220; }, 5));
}

TEST(Windows, OtherListenersOfAPanelHearItsResizesNotItsMoves) {
  auto panel = makePanel(Rect{100, 100, 200, 150});
  panel->orderFrontRegardless();
  ASSERT_TRUE(waitMapped(*panel));
  GtkWidget* widget = GTK_WIDGET(gtk::gtkWindowOf(*panel));
  ::Window xid = xidOf(*panel);
  int heard = 0;
  gulong listener = g_signal_connect(widget, "configure-event",
                                     G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer count) -> gboolean {
                                       ++*static_cast<int*>(count);
                                       return FALSE;
                                     }),
                                     &heard);
  // Waits for the allocated width, not just for the window's new size, because the allocation is
  // the last thing the toolkit does with a resize. The x is kept as it is, so this remains a pure
  // resize after the moves as well.
  auto resizeTo = [&](double width) {
    panel->setFrame(Rect{panel->frame().origin.x, 100, width, 150});
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_allocated_width(widget) == width; }, 5));
  };
  resizeTo(220);
  EXPECT_GE(heard, 1);
  heard = 0;
  for (int i = 1; i <= 5; ++i) {
    panel->setFrameOrigin({100.0 + 7 * i, 100});
    const double x = 100.0 + 7 * i;
    // Each move is waited for by itself, so the server has carried out five separate moves, to x
    // 107 up to 135, and none is lost in the next one.
    ASSERT_TRUE(spinUntil([&] { return x11Geometry(xid).origin.x == x; }, 5));
  }
  spinFor(0.1);
  EXPECT_EQ(heard, 0) << "a move of a known size on a known monitor";
  resizeTo(260);  // the toolkit's own handler still runs: the new size is allocated
  EXPECT_GE(heard, 1) << "the quieted listener is back";
  // The listener writes to a local count, so it has to go before the test returns.
  g_signal_handler_disconnect(widget, listener);
}

// A mapped 200 x 150 panel with no request of ours pending: what is reported
// next is the desktop's doing; none when it was not mapped.
std::shared_ptr<PWindow> settledPanel() {
  auto panel = makePanel(Rect{100, 100, 200, 150});
  panel->orderFrontRegardless();
  // The null pointer lets the caller stop with an ASSERT of its own, which a function that returns
  // a value cannot do.
  if (!waitMapped(*panel)) return nullptr;
  spinFor(0.6);
  return panel;
}

TEST(Windows, UnderAManagerAPanelTakesItsPlaceFromTheManagersReports) {
  // Reports as GDK hands them on: synthetic ones are the manager's word, a
  // real one's place is GDK's translation when it handled the event.
  auto panel = settledPanel();
  ASSERT_TRUE(panel);
  GtkWidget* widget = GTK_WIDGET(gtk::gtkWindowOf(*panel));
  // Hands a made-up event straight to GTK, past the X server, so the window itself does not move:
  // what frame() says afterwards comes from the report alone.
  auto report = [&](bool synthetic, int x, int y) {
    GdkEvent* e = gdk_event_new(GDK_CONFIGURE);
    // Freeing the event drops a reference to its window, so the event needs one of its own;
    // without it the panel's GdkWindow would lose a reference with each report.
    e->configure.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    e->configure.send_event = synthetic;
    e->configure.x = x;
    e->configure.y = y;
    e->configure.width = 200;
    e->configure.height = 150;
    gtk_main_do_event(e);
    gdk_event_free(e);
  };
  // Turns a reported top left corner into the core rectangle expected. On a screen 800 high, y 90
  // with height 150 gives core y 800 - 240 = 560.
  auto at = [&](int x, int y) { return Rect{double(x), screenHeight() - double(y + 150), 200, 150}; };
  struct Row {
    const char* what;
    bool synthetic;
    int x, y;
    Rect expected;
  } rows[] = {
      {"without a manager's report, a real event is all there is", false, 130, 90, at(130, 90)},
      {"the manager moved it", true, 170, 80, at(170, 80)},
      {"a real event caught the manager framing it anew", false, 0, 0, at(170, 80)},
      {"the manager's word still counts", true, 60, 70, at(60, 70)},
  };
  // The rows are one story and must keep their order. Before any synthetic report the real event
  // is believed; after the second row it no longer is, so the real (0, 0) leaves the panel at
  // (170, 80), and the next synthetic one moves it again.
  for (const Row& row : rows) {
    report(row.synthetic, row.x, row.y);
    EXPECT_EQ(panel->frame(), row.expected) << row.what;
  }
}

TEST(Windows, APanelTakesTheManagersMoveReportsBeforeGtk) {
  // A walking cat's panel moves 60 times a second and the manager answers
  // each move: those reports are taken before they become events. Sent
  // here as a manager sends them.
  auto panel = settledPanel();
  ASSERT_TRUE(panel);
  GtkWidget* widget = GTK_WIDGET(gtk::gtkWindowOf(*panel));
  int seen = 0;  // configure events GTK handles, whoever listens
  gulong listener = g_signal_connect(widget, "event",
                                     G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer count) -> gboolean {
                                       if (e->type == GDK_CONFIGURE) ++*static_cast<int*>(count);
                                       return FALSE;
                                     }),
                                     &seen);
  ::Window xid = xidOf(*panel);
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Goes through the server, which marks the event as sent by a client, as it does a manager's
  // report. The panel gets it because its window listens for structure events. The flush sends it
  // off before the loop is turned to receive it.
  auto report = [&](int x, int y, int width, int height) {
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.event = xid;
    e.xconfigure.window = xid;
    e.xconfigure.x = x;
    e.xconfigure.y = y;
    e.xconfigure.width = width;
    e.xconfigure.height = height;
    XSendEvent(dpy, xid, False, StructureNotifyMask, &e);
    XFlush(dpy);
    spinFor(0.2);
  };
  report(150, 90, 200, 150);
  // The reported top edge 90 plus the height 150 makes 240, the distance from the top of the
  // screen to the panel's bottom edge, which is where a core rectangle starts.
  EXPECT_EQ(panel->frame(), (Rect{150, screenHeight() - 240, 200, 150})) << "the manager moved it";
  EXPECT_EQ(seen, 0) << "a move of the size last heard is no event";
  report(160, 90, 240, 150);
  EXPECT_EQ(panel->frame(), (Rect{160, screenHeight() - 240, 240, 150})) << "and resized it";
  // Counted since the start of the test, so exactly one of the two reports may have become a GTK
  // event. The frame had to follow both.
  EXPECT_EQ(seen, 1) << "a new size is everyone's news";
  g_signal_handler_disconnect(widget, listener);
}

// The rules both backends keep, with the expectations the fake meets too.
class GtkRig final : public test::rules::Rig {
 public:
  GtkRig() {
    // Sets known limits, 400 ms and 5 pixels, so the shared click rules do not depend on the
    // desktop's settings. These are settings of the whole process and stay in force for the tests
    // that follow.
    g_object_set(gtk_settings_get_default(), "gtk-double-click-time", 400, "gtk-double-click-distance", 5, nullptr);
  }
  Platform& platform() override { return *gPlatform; }
  // Takes the point in core coordinates and turns it for the X server. The pause comes before the
  // click, so delayMs is the least gap since the click before.
  void click(PWindow& window, unsigned button, Point at, int delayMs) override {
    // GTK marks a shown window mapped at once; the server must have mapped it too.
    if (!serverMapped_) {
      ASSERT_TRUE(waitMapped(window));
      // Waiting once is enough, and waiting again would do harm: waitMapped takes at least 50 ms,
      // which would lengthen the gaps the click rules are measured by.
      serverMapped_ = true;
    }
    spinFor(delayMs / 1000.0);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(int(at.x)), std::to_string(int(screenHeight() - at.y)), "click",
                         std::to_string(button)}));
  }
  bool waitFor(const std::function<bool()>& done) override { return spinUntil(done, 5); }

 private:
  bool serverMapped_ = false;
};

TEST(WindowRules, NewWindowDefaults) {
  GtkRig rig;
  test::rules::newWindowDefaults(rig);
}

TEST(WindowRules, ChildWindowsFollowTheirParent) {
  GtkRig rig;
  test::rules::childWindowsFollowTheirParent(rig);
}

TEST(WindowRules, ClickCountsFromTimeAndDistance) {
  // A new rig for each rule, so the window that rule makes is waited for again before its first
  // click.
  GtkRig rig;
  test::rules::clickCountsFromTimeAndDistance(rig);
}

TEST(Windows, ChildWindowIsTransientForItsParentUntilRemoved) {
  auto parent = makePanel(Rect{100, 100, 200, 200});
  auto child = makeWindow(WindowStyle::Borderless, Rect{320, 150, 100, 80});
  parent->addChildWindow(child);
  EXPECT_EQ(gtk_window_get_transient_for(gtk::gtkWindowOf(*child)), gtk::gtkWindowOf(*parent));
  parent->removeChildWindow(*child);
  EXPECT_EQ(gtk_window_get_transient_for(gtk::gtkWindowOf(*child)), nullptr);
}

TEST(Windows, UserCloseCallsTheHandlerAndHidesTheWindowForReuse) {
  WindowOptions options;
  options.style = WindowStyle::Titled;
  options.contentRect = Rect{200, 200, 400, 300};
  options.title = "设置";
  options.minSize = Size{300, 200};
  auto window = gPlatform->makeWindow(options);
  int closes = 0;
  window->setWillCloseHandler([&] { ++closes; });
  window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitMapped(*window));
  // Takes the way of a close button, and GTK carries it out from the loop, not inside the call;
  // hence the wait for the handler.
  gtk_window_close(gtk::gtkWindowOf(*window));
  ASSERT_TRUE(spinUntil([&] { return closes == 1; }, 5));
  // GTK by default destroys a window that is closed this way. Here it has to be hidden only, or
  // showing it again and reading its title below would work on a dead window.
  EXPECT_FALSE(window->isVisible());
  window->orderFront();
  EXPECT_TRUE(window->isVisible());
  EXPECT_STREQ(gtk_window_get_title(gtk::gtkWindowOf(*window)), "设置");
}

TEST(Windows, PointerHandlerSeesClicksInCoreCoordinatesUnlessClickThrough) {
  auto panel = makePanel(Rect{300, 300, 200, 200});
  std::vector<PointerEvent> events;
  panel->setPointerHandler([&](const PointerEvent& e) {
    events.push_back(e);
    return true;
  });
  panel->orderFrontRegardless();
  ASSERT_TRUE(waitMapped(*panel));
  // The panel covers core 300 to 500 in both directions, so this is its middle. Its top edge is at
  // core y 500, which makes the page point (400 - 300, 500 - 400) = (100, 100), counted down from
  // the top left.
  const int x = 400, y = static_cast<int>(screenHeight()) - 400;  // core (400, 400)
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay", "50",
                       "1"}));
  // Waits for the second release, not the second press, so that both clicks are complete and no
  // late event falls into the second half of the test.
  ASSERT_TRUE(spinUntil(
      [&] { return std::count_if(events.begin(), events.end(), [](auto& e) { return e.type == PointerEventType::LeftUp; }) == 2; },
      5));
  std::vector<PointerEvent> downs;
  for (auto& e : events)
    if (e.type == PointerEventType::LeftDown) downs.push_back(e);
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0].location, (Point{400, 400}));
  EXPECT_EQ(downs[0].pagePoint, (Point{100, 100}));  // from the panel's top left
  EXPECT_NE(downs[0].timeMs, 0u);
  EXPECT_EQ(downs[0].clickCount, 1);
  EXPECT_EQ(downs[1].clickCount, 2);
  EXPECT_FALSE(downs[0].control);

  events.clear();
  panel->setIgnoresMouseEvents(true);
  // The click comes from another connection to the server, which keeps no order between the two.
  // Waiting here makes sure the empty input shape is in force before the click arrives.
  XSync(dpy(), False);
  spinFor(0.6);  // past the double-click time
  ASSERT_TRUE(xdotool({"click", "1"}));
  spinFor(0.3);
  EXPECT_TRUE(events.empty());
}

// The XInput 2 moves the server sends to one X window, counted as GDK reads them.
class ServerMoves {
 public:
  // The filter is given no window, so it sees the X events GDK reads for the whole application,
  // before GDK turns them into its own. The opcode is looked up because the server assigns it at
  // run time, and events of this kind are told apart by it.
  explicit ServerMoves(::Window xid) : xid_(xid) {
    int event = 0, error = 0;
    XQueryExtension(dpy(), "XInputExtension", &opcode_, &event, &error);
    gdk_window_add_filter(nullptr, &ServerMoves::filter, this);
  }
  // Function and data must be the same pair as when added, or the filter stays and is called with
  // a dead object. The same pointer is why copying is ruled out: a copy would remove a filter it
  // never added.
  ~ServerMoves() { gdk_window_remove_filter(nullptr, &ServerMoves::filter, this); }
  ServerMoves(const ServerMoves&) = delete;
  ServerMoves& operator=(const ServerMoves&) = delete;
  int count() const { return count_; }

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<ServerMoves*>(data);
    const auto* e = static_cast<const XEvent*>(xevent);
    // The extension and the event type are checked before the data is read as a device event,
    // since other extensions use the same generic type. The data can be absent when the event's
    // contents were not fetched. The window compared is the one the server delivered the event to.
    if (e->type == GenericEvent && e->xcookie.extension == self->opcode_ && e->xcookie.evtype == XI_Motion &&
        e->xcookie.data && static_cast<const XIDeviceEvent*>(e->xcookie.data)->event == self->xid_) {
      ++self->count_;
    }
    // Counting must not change what is counted: GDK goes on to handle the event as if no filter
    // were there.
    return GDK_FILTER_CONTINUE;
  }
  ::Window xid_;
  int opcode_ = -1;
  int count_ = 0;
};

TEST(Windows, AHandledPanelIsSentButtonlessMovesOnlyWhileItAcceptsThem) {
  auto panel = makePanel(Rect{600, 200, 200, 200});
  // As its web view would: GDK hands on only the moves some window asked for.
  gtk_widget_add_events(GTK_WIDGET(gtk::gtkWindowOf(*panel)), GDK_POINTER_MOTION_MASK);
  std::vector<PointerEventType> seen;
  panel->setPointerHandler([&](const PointerEvent& e) {
    seen.push_back(e.type);
    return true;
  });
  panel->orderFrontRegardless();
  ASSERT_TRUE(waitMapped(*panel));
  ServerMoves moves(xidOf(*panel));
  auto count = [&](PointerEventType type) { return std::count(seen.begin(), seen.end(), type); };
  // Core (680, 300) lies well inside the panel. Each phase moves 8, 8 and -16 across and 4 down,
  // so x comes back to 680 and y sinks by 20 over the five phases: the pointer never leaves the
  // panel.
  ASSERT_TRUE(xdotool({"mousemove", "680", std::to_string(int(screenHeight()) - 300)}));
  spinFor(0.2);

  // One round of the same moves under changed conditions. What the server sends is kept apart from
  // what the handler sees, so that moves filtered out on this side do not pass for moves that were
  // never sent.
  struct Phase {
    const char* what;
    std::optional<bool> accepts;  // set before the moves
    bool leftHeld;
    bool serverSends;
    PointerEventType handled;
    bool handlerSees;  // GDK folds the moves read in one go into one
  };
  // The order matters, since each phase starts from the state the one before left. The phase after
  // the drag shows that a drag does not leave the moves switched on, and the last one that
  // accepting them can be taken back.
  const Phase phases[] = {
      {"moves over a panel that takes none", std::nullopt, false, false, PointerEventType::Moved, false},
      {"a drag", std::nullopt, true, true, PointerEventType::LeftDragged, true},
      {"moves after the drag", std::nullopt, false, false, PointerEventType::Moved, false},
      {"moves the panel accepts", true, false, true, PointerEventType::Moved, true},
      {"moves it no longer accepts", false, false, false, PointerEventType::Moved, false},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.what);
    if (phase.accepts) panel->setAcceptsMouseMovedEvents(*phase.accepts);
    seen.clear();
    int before = moves.count();
    // Device moves (XTest), as a mouse makes them: a warp is no device motion.
    std::vector<std::string> args = {"mousemove_relative", "--", "8",   "0",  "sleep", "0.02",
                                     "mousemove_relative", "--", "8",   "0",  "sleep", "0.02",
                                     "mousemove_relative", "--", "-16", "4",  "sleep", "0.02"};
    if (phase.leftHeld) {
      // The button goes down before the first move and up after the last, all in one run of the
      // tool, so the moves between them are a drag.
      args.insert(args.begin(), {"mousedown", "1", "sleep", "0.05"});
      args.insert(args.end(), {"mouseup", "1"});
    }
    ASSERT_TRUE(xdotool(args));
    XSync(dpy(), False);
    spinFor(0.3);
    EXPECT_EQ(moves.count() > before, phase.serverSends) << moves.count() - before << " moves sent";
    EXPECT_EQ(count(phase.handled) > 0, phase.handlerSees);
  }
}

// ---- screens, window list, pointer ----

TEST(Desktop, PrimaryScreenStartsAtTheOrigin) {
  auto screens = gPlatform->screens().all();
  ASSERT_FALSE(screens.empty());
  EXPECT_EQ(screens[0].frame, (Rect{0, 0, double(primaryGeometry().width), screenHeight()}));
  // The overlap of the two equals the visible frame only when that lies wholly inside the screen,
  // whatever strip a panel may have taken.
  EXPECT_EQ(screens[0].frame.intersection(screens[0].visibleFrame), screens[0].visibleFrame);
  ASSERT_TRUE(gPlatform->screens().main());
  EXPECT_EQ(*gPlatform->screens().main(), screens[0]);
}

TEST(Desktop, WindowListIsFrontToBackWithOwnerLayerAndBounds) {
  auto panel = makePanel(Rect{50, 60, 120, 90});
  const Rect frame{400, 300, 250, 150};
  auto titled = makeWindow(WindowStyle::Titled, frame);
  auto dock = makeWindow(WindowStyle::Borderless, frame);
  gtk_window_set_type_hint(gtk::gtkWindowOf(*dock), GDK_WINDOW_TYPE_HINT_DOCK);
  auto hidden = makeWindow(WindowStyle::Borderless, frame);
  for (auto* w : {panel.get(), titled.get(), dock.get(), hidden.get()}) w->orderFront();
  for (auto* w : {panel.get(), titled.get(), dock.get(), hidden.get()}) ASSERT_TRUE(waitMapped(*w));
  // Hidden again but still named in the stacking list below, so the window list must leave it out
  // by looking at the window itself: four are listed and three come back.
  hidden->orderOut();
  XSync(dpy(), False);

  // Stand in for a window manager: a check window naming itself, and the
  // stacking list, which runs bottom to top.
  ::Window root = DefaultRootWindow(dpy());
  ::Window check = XCreateSimpleWindow(dpy(), root, 0, 0, 1, 1, 0, 0, 0);
  // The property must stand on the root and on the check window, both naming the check window;
  // this is how a running manager is told from one that died and left its root property behind.
  for (::Window w : {root, check}) {
    XChangeProperty(dpy(), w, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
  }
  // Unsigned long because Xlib takes 32-bit property items as C longs, whatever size those have.
  // From bottom to top it is dock, hidden, titled, panel, so the list read back starts with the
  // panel and ends with the dock.
  std::vector<unsigned long> stacking{xidOf(*dock), xidOf(*hidden), xidOf(*titled), xidOf(*panel)};
  XChangeProperty(dpy(), root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(stacking.data()), static_cast<int>(stacking.size()));
  XSync(dpy(), False);
  auto list = gPlatform->windowList().onScreenWindows();
  XDeleteProperty(dpy(), root, atom("_NET_CLIENT_LIST_STACKING"));
  XDeleteProperty(dpy(), root, atom("_NET_SUPPORTING_WM_CHECK"));
  XDestroyWindow(dpy(), check);
  XSync(dpy(), False);

  // Bounds run from the primary screen's top left, y down.
  auto bounds = [](Rect core) { return Json{{"X", core.origin.x}, {"Y", screenHeight() - core.maxY()},
                                            {"Width", core.size.width}, {"Height", core.size.height}}; };
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["windowNumber"], xidOf(*panel));
  EXPECT_EQ(list[0]["layer"], 3);  // kept above
  EXPECT_EQ(list[0]["ownerPid"], getpid());
  // The expected name comes from the kernel's own record, which is cut to 15 characters, and not
  // from the program's path, which may be longer.
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(list[0]["ownerName"], name);
  EXPECT_EQ(list[0]["bounds"], bounds(Rect{50, 60, 120, 90}));
  EXPECT_EQ(list[1]["windowNumber"], xidOf(*titled));
  EXPECT_EQ(list[1]["layer"], 0);
  EXPECT_EQ(list[1]["bounds"], bounds(frame));
  EXPECT_EQ(list[2]["windowNumber"], xidOf(*dock));
  // Completes the layers told apart here: 3 for a window kept above, 0 for an ordinary one and 20
  // for a dock, although the dock is at the very bottom of the stacking.
  EXPECT_EQ(list[2]["layer"], 20);
}

TEST(Desktop, PointerLocationButtonsAndIdleTime) {
  ASSERT_TRUE(xdotool({"mousemove", "300", std::to_string(int(screenHeight()) - 123)}));
  EXPECT_EQ(gPlatform->pointer().location(), (Point{300, 123}));
  EXPECT_LT(gPlatform->pointer().idleSeconds(), 5);
  ASSERT_TRUE(xdotool({"mousedown", "3"}));
  // X calls the right button 3, but here it is the second bit, value 2; the left button is the
  // first bit, value 1.
  EXPECT_EQ(gPlatform->pointer().pressedButtons(), 2u);
  ASSERT_TRUE(xdotool({"mouseup", "3"}));
  EXPECT_EQ(gPlatform->pointer().pressedButtons(), 0u);
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  // Read while the button is down and checked after it is up, so a failed check does not leave the
  // button held for the rest of the run.
  PointerState state = gPlatform->pointer().state();
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  EXPECT_EQ(state.location, (Point{300, 123}));
  EXPECT_EQ(state.buttons, 1u);
}

// The pass-through step's answer is asked for one step ahead: the call right
// after a change may still tell the state before it, the next one tells the
// change, and after a pause longer than two steps the first answer is fresh.
TEST(Desktop, AStepsPointerAnswerIsAtMostOneCallBehind) {
  auto& pointer = gPlatform->pointer();
  const std::string bottom = std::to_string(int(screenHeight()) - 100);
  ASSERT_TRUE(xdotool({"mousemove", "200", bottom}));
  spinFor(0.1);
  EXPECT_EQ(pointer.stepState().location, (Point{200, 100}));
  ASSERT_TRUE(xdotool({"mousemove", "260", bottom}));
  // This answer is thrown away: it may still be the one at x 200, asked for before the move. The
  // call asks for the next one, which has to show 260.
  pointer.stepState();
  EXPECT_EQ(pointer.stepState().location, (Point{260, 100}));

  struct Row {
    const char* button;
    unsigned bits;
  };
  for (Row row : {Row{"1", 1u}, Row{"3", 2u}}) {
    SCOPED_TRACE(row.button);
    ASSERT_TRUE(xdotool({"mousedown", row.button}));
    pointer.stepState();
    EXPECT_EQ(pointer.stepState().buttons, row.bits);
    ASSERT_TRUE(xdotool({"mouseup", row.button}));
    spinFor(0.1);
    // The answer asked for before the release is too old to be taken.
    EXPECT_EQ(pointer.stepState().buttons, 0u);
  }
}

TEST(Desktop, AWorkAreaChangeIsAScreenChange) {
  int seen = 0;
  auto& events = gPlatform->systemEvents();
  events.addObserver(NotificationCenter::Default, notification::kScreenParametersChanged,
                     [&](const std::string&) { ++seen; });
  // Lets changes still on their way from earlier tests arrive before the count is set to zero.
  spinFor(0.2);
  seen = 0;
  // What a window manager writes when a panel takes a strip of the screen.
  long area[4] = {0, 0, primaryGeometry().width, static_cast<long>(screenHeight()) - 40};
  XChangeProperty(dpy(), DefaultRootWindow(dpy()), atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(area), 4);
  XSync(dpy(), False);
  EXPECT_TRUE(spinUntil([&] { return seen == 1; }, 5));
  // Other root properties are no screen change.
  XChangeProperty(dpy(), DefaultRootWindow(dpy()), atom("_VOBBIN_TEST"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(area), 1);
  // Removes the work area again and counts as a change itself. With the first write that makes 2,
  // so the unrelated property in between has added nothing.
  XDeleteProperty(dpy(), DefaultRootWindow(dpy()), atom("_NET_WORKAREA"));
  XSync(dpy(), False);
  spinFor(0.3);
  EXPECT_EQ(seen, 2);  // the deletion was one more
  // The observer writes to a local count and must not outlive the test.
  events.removeObservers(NotificationCenter::Default);
}

TEST(Desktop, DisplaySleepAndWakeArriveFromDpms) {
  int event = 0, error = 0;
  if (!DPMSQueryExtension(dpy(), &event, &error) || !DPMSCapable(dpy())) GTEST_SKIP() << "no DPMS on this server";
  std::vector<std::string> seen;
  auto& events = gPlatform->systemEvents();
  events.addObserver(NotificationCenter::Workspace, notification::kScreensDidSleep,
                     [&](const std::string& n) { seen.push_back(n); });
  events.addObserver(NotificationCenter::Workspace, notification::kScreensDidWake,
                     [&](const std::string& n) { seen.push_back(n); });
  spinFor(0.1);
  DPMSEnable(dpy());
  DPMSForceLevel(dpy(), DPMSModeOff);
  XSync(dpy(), False);
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }, 6));
  EXPECT_EQ(seen[0], notification::kScreensDidSleep);
  DPMSForceLevel(dpy(), DPMSModeOn);
  XSync(dpy(), False);
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }, 6));
  EXPECT_EQ(seen[1], notification::kScreensDidWake);
  events.removeObservers(NotificationCenter::Workspace);
  // The same change once more, now with the observers removed: the two entries from before must
  // stay the only ones after the wait.
  DPMSForceLevel(dpy(), DPMSModeOff);
  XSync(dpy(), False);
  spinFor(2.5);
  EXPECT_EQ(seen.size(), 2u);
  // Leaves the screen on for the tests that follow.
  DPMSForceLevel(dpy(), DPMSModeOn);
  XSync(dpy(), False);
}

// ---- menus and the status item ----

TEST(Menus, MainMenuAcceleratorsReachTitledWindowsAndSelectors) {
  auto top = gPlatform->makeMenu("");
  auto app = gPlatform->makeMenu("");
  int quits = 0, redos = 0;
  app->addItem("退出", "q", kCommand, [&] { ++quits; });
  app->addSeparator();
  app->addItem("重做", "Z", kCommand | kShift, [&] { ++redos; });
  auto window = gPlatform->makeMenu("窗口");
  // No action of its own, just a selector: what it does depends on the window where it is chosen,
  // as the last shortcut below shows.
  window->addItem("关闭窗口", "w", kCommand, nullptr, "performClose:");
  top->addSubmenu("", app);
  top->addSubmenu("窗口", window);
  EXPECT_EQ(app->itemTitles(), (std::vector<std::string>{"退出", "-", "重做"}));
  EXPECT_EQ(top->itemTitles(), (std::vector<std::string>{"", "窗口"}));

  auto titled = makeWindow(WindowStyle::Titled, Rect{100, 100, 300, 200});
  gPlatform->application().setMainMenu(top);  // also reaches windows made before
  // Made after the main menu was set, while the titled window was made before it. The first must
  // stay without shortcuts and the second must gain them.
  auto panel = makePanel(Rect{0, 0, 50, 50});
  int closes = 0;
  titled->setWillCloseHandler([&] { ++closes; });
  titled->orderFront();

  // Shortcuts are fed to the window's accelerator groups directly, so no window needs the keyboard
  // focus. kCommand items answer to Control here.
  GObject* w = G_OBJECT(gtk::gtkWindowOf(*titled));
  EXPECT_TRUE(gtk_accel_groups_activate(w, GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_TRUE(gtk_accel_groups_activate(w, GDK_KEY_z, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  // The item asks for Shift as well, so Control and Z alone must find nothing; redos stays at 1.
  EXPECT_FALSE(gtk_accel_groups_activate(w, GDK_KEY_z, GDK_CONTROL_MASK));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(redos, 1);
  // The panel takes no keyboard shortcuts.
  EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(gtk::gtkWindowOf(*panel)), GDK_KEY_q, GDK_CONTROL_MASK));
  // performClose: goes to the window the shortcut was pressed in.
  EXPECT_TRUE(gtk_accel_groups_activate(w, GDK_KEY_w, GDK_CONTROL_MASK));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(titled->isVisible());
  // Takes the shortcuts off windows that already have them. The items' actions count in local
  // variables, so the menu must not stay in place after this test.
  gPlatform->application().setMainMenu(nullptr);
  EXPECT_FALSE(gtk_accel_groups_activate(w, GDK_KEY_q, GDK_CONTROL_MASK));
}

TEST(Menus, StatusItemWorksWithoutAnIndicatorHost) {
  auto item = gPlatform->makeStatusItem();
  ASSERT_NE(item, nullptr);
  auto menu = gPlatform->makeMenu("");
  auto entry = menu->addItem("打开Vobbin主页…", "", 0, [] {});
  item->setTitle("Vobbin·视频");
  item->setMenu(menu);
  // Renamed after the menu was handed to the status item, so a change to a menu already in use is
  // covered as well. The spin at the end lets work queued by these calls run within this test.
  entry->setTitle("关闭自主活动");
  EXPECT_EQ(entry->title(), "关闭自主活动");
  spinFor(0.1);
}

// ---- preferences ----

TEST(Services, StandardDefaultsUseTheBundleIdentifier) {
  gPlatform->preferences().standard()->set("roamEnabled", true);
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  // Checked without turning the loop, so the value has to be on disk when set() returns. The
  // folder is the temporary one main put in the environment before the platform was made.
  EXPECT_TRUE(isRegularFile(std::string(config) + "/vobbin/org.vobbin.platform-gtk-test.json"));
  EXPECT_EQ(gPlatform->processInfo().arguments().size(), 1u);
}

// ---- web views ----

class TestSchemeHandler final : public URLSchemeHandler {
 public:
  // Answers by address: /ok.txt gets a full reply, /hang is kept without a reply and anything else
  // fails. A full reply keeps a fixed order, the response, then the data in as many parts as
  // needed, then the finish.
  void startTask(std::shared_ptr<URLSchemeTask> task) override {
    started.push_back(task->url());
    if (task->url().find("/ok.txt") != std::string::npos) {
      // 201 is used because it cannot be mistaken for a default 200. The page comes from a file,
      // which is another origin than this scheme, so the script may read the reply because of the
      // third header and X-Test because of the fourth.
      task->didReceiveResponse(201, {{"Content-Type", "text/plain; charset=utf-8"},
                                     {"X-Test", "yes"},
                                     {"Access-Control-Allow-Origin", "*"},
                                     {"Access-Control-Expose-Headers", "X-Test"}});
      task->didReceiveData("hello ");
      task->didReceiveData("scheme");
      task->didFinish();
    } else if (task->url().find("/hang") != std::string::npos) {
      held = task;  // answered later, or never
    } else {
      task->didFailWithError(-1100);
    }
  }
  void stopTask(const URLSchemeTask& task) override { stopped.push_back(task.taskId()); }

  std::vector<std::string> started;
  std::vector<uint64_t> stopped;
  std::shared_ptr<URLSchemeTask> held;
};

// A panel with one web view and a record of what its scripts sent. The message callback holds the
// address of this object, so a Page must not be copied or moved; the tests keep it on the heap.
struct Page {
  std::shared_ptr<PWindow> window;
  std::shared_ptr<WebView> view;
  std::shared_ptr<TestSchemeHandler> scheme = std::make_shared<TestSchemeHandler>();
  std::vector<ScriptMessage> messages;

  explicit Page(const std::string& page) {
    WebViewConfiguration configuration;
    configuration.messageHandlerName = "native";
    configuration.onScriptMessage = [this](const ScriptMessage& m) { messages.push_back(m); };
    configuration.documentStartScript = "window.testStart='yes';";
    configuration.customScheme = "vobbin-test";
    configuration.schemeHandler = scheme;
    configuration.allowFileAccessFromFileURLs = true;
    configuration.drawsBackground = false;
    window = makePanel(Rect{600, 100, 340, 365});
    view = gPlatform->makeWebView(configuration, Rect{0, 0, 340, 365});
    window->setContentView(view);
    window->orderFrontRegardless();
    // The folder is named as well as the page, so that the page can also load its neighbours, such
    // as the iframe's child.html. An empty name leaves the view unloaded, for tests that start
    // their own load.
    if (!page.empty()) view->loadFileUrl("file://" + gDir + "/" + page, gDir);
  }

  // Turns the asynchronous call into a plain one by turning the loop until the answer comes. The
  // body runs as the body of an async function, so it may use return and await. Without an answer
  // the check fails and an empty result is returned.
  ScriptResult call(const std::string& body) {
    std::optional<ScriptResult> result;
    view->callAsyncJavaScript(body, [&](ScriptResult r) { result = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, 10)) << body;
    return result.value_or(ScriptResult{});
  }

  // Counts from the start of the page, not from the call, so a test notes the size first and asks
  // for that plus what it expects.
  bool waitMessages(size_t count) {
    return spinUntil([&] { return messages.size() >= count; }, 15);
  }
};

// The tests share one page and run in the order written. The last two use it up: one removes the
// message handler and the other ends the web process, so a new test that needs either goes before
// them.
class WebViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { page = new Page("index.html"); }
  static void TearDownTestSuite() {
    delete page;
    page = nullptr;
  }
  static Page* page;
};
Page* WebViews::page = nullptr;

// Finds the first message of a kind, skipping bodies that are absent or are not objects. The
// result points into the vector given, so it is good only until another message is added; no loop
// may turn while it is in use.
const ScriptMessage* findMessage(const std::vector<ScriptMessage>& messages, const std::string& kind) {
  for (auto& m : messages) {
    if (m.body && m.body->is_object() && m.body->value("kind", "") == kind) return &m;
  }
  return nullptr;
}

TEST_F(WebViews, MainFrameAndIframeMessagesCarryTheirOwnFrame) {
  ASSERT_TRUE(spinUntil([&] { return findMessage(page->messages, "main") && findMessage(page->messages, "child"); }, 20))
      << "messages: " << page->messages.size();
  const ScriptMessage* main = findMessage(page->messages, "main");
  EXPECT_EQ(main->handlerName, "native");
  EXPECT_TRUE(main->isMainFrame);
  EXPECT_EQ(main->frameUrl, "file://" + gDir + "/index.html");
  EXPECT_EQ(main->webView, page->view.get());
  EXPECT_EQ(main->body->value("start", ""), "yes");  // the document-start script ran first

  const ScriptMessage* child = findMessage(page->messages, "child");
  EXPECT_FALSE(child->isMainFrame);
  EXPECT_EQ(child->frameUrl, "file://" + gDir + "/child.html");
  // The document-start script is for the main frame only.
  EXPECT_EQ(child->body->value("start", ""), "undefined");
  // A frame cannot claim another frame's identity through its arguments.
  const ScriptMessage* spoof = findMessage(page->messages, "spoof");
  ASSERT_NE(spoof, nullptr);
  EXPECT_FALSE(spoof->isMainFrame);
  EXPECT_EQ(spoof->frameUrl, "file://" + gDir + "/child.html");
}

TEST_F(WebViews, BodiesArriveAsJsonOrNothing) {
  size_t before = page->messages.size();
  page->view->evaluateJavaScript(
      "const h = window.webkit.messageHandlers.native;"
      "h.postMessage('hello'); h.postMessage({b: [true], a: 1}); h.postMessage(42);"
      "h.postMessage(undefined); h.postMessage(() => 1); h.postMessage(null);");
  ASSERT_TRUE(page->waitMessages(before + 6));
  const auto& m = page->messages;
  EXPECT_EQ(m[before].body, Json("hello"));
  EXPECT_EQ(m[before + 1].body, (Json{{"a", 1}, {"b", {true}}}));
  EXPECT_EQ(m[before + 2].body, Json(42));
  // undefined and a function have no JSON form, so the message still arrives but without a body.
  // The null sent last does have one, and has to stay different from no body at all.
  EXPECT_EQ(m[before + 3].body, std::nullopt);
  EXPECT_EQ(m[before + 4].body, std::nullopt);
  EXPECT_EQ(m[before + 5].body, Json(nullptr));
  for (size_t i = before; i < before + 6; ++i) EXPECT_TRUE(m[i].isMainFrame);
}

TEST_F(WebViews, EvaluateReachesThePageAndReportsResults) {
  page->view->evaluateJavaScript("document.title = 'changed';");
  // The script before it was sent without waiting for an answer. The new title shows both that it
  // ran and that scripts run in the order they were sent.
  EXPECT_EQ(page->call("return document.title;").value, Json("changed"));
  std::optional<ScriptResult> result;
  page->view->evaluateJavaScript("1 + 2", [&](ScriptResult r) { result = r; });
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 10));
  EXPECT_EQ(result->value, Json(3));
  EXPECT_FALSE(result->isObjectOrArray);
}

TEST_F(WebViews, AsyncCallsSettleWithValuesAndErrors) {
  struct Case {
    const char* body;
    std::optional<Json> value;
    bool isObjectOrArray;
    const char* errorPart;
  };
  const Case cases[] = {
      {"return {b: [true], a: 1};", Json{{"a", 1}, {"b", {true}}}, true, nullptr},
      {"await new Promise(r => setTimeout(r, 10)); return [1, 'x'];", Json{1, "x"}, true, nullptr},
      {"return 42;", Json(42), false, nullptr},
      {"return undefined;", std::nullopt, false, nullptr},
      {"return Promise.reject(new Error('nope'));", std::nullopt, false, "nope"},
      {"throw new Error('thrown');", std::nullopt, false, "thrown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptResult r = page->call(c.body);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.isObjectOrArray, c.isObjectOrArray);
    if (c.errorPart) {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_NE(r.error->find(c.errorPart), std::string::npos) << *r.error;
    } else {
      EXPECT_FALSE(r.error.has_value()) << *r.error;
    }
  }
}

TEST_F(WebViews, CustomSchemeAnswersWithStatusHeadersAndBytesOrFails) {
  size_t before = page->messages.size();
  page->view->evaluateJavaScript(R"(
    (async () => {
      const h = window.webkit.messageHandlers.native;
      const r = await fetch('vobbin-test://host/ok.txt');
      h.postMessage({kind: 'fetched', status: r.status, header: r.headers.get('X-Test'),
                     type: r.headers.get('Content-Type'), text: await r.text()});
      try { await fetch('vobbin-test://host/missing.png'); h.postMessage({kind: 'failed', ok: true}); }
      catch (e) { h.postMessage({kind: 'failed', ok: false}); }
    })();)");
  ASSERT_TRUE(page->waitMessages(before + 2));
  // A copy of the messages this test caused, so an earlier one of the same kind cannot be found in
  // their place.
  std::vector<ScriptMessage> tail(page->messages.begin() + static_cast<long>(before), page->messages.end());
  const ScriptMessage* fetched = findMessage(tail, "fetched");
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(fetched->body->value("status", 0), 201);
  EXPECT_EQ(fetched->body->value("header", ""), "yes");
  EXPECT_EQ(fetched->body->value("type", ""), "text/plain; charset=utf-8");
  EXPECT_EQ(fetched->body->value("text", ""), "hello scheme");
  const ScriptMessage* failed = findMessage(tail, "failed");
  ASSERT_NE(failed, nullptr);
  // The fallback is true, so a message without the field fails the check instead of passing it.
  // The fallbacks above are chosen in the same way.
  EXPECT_EQ(failed->body->value("ok", true), false);
}

TEST_F(WebViews, NavigationPolicyCancelsARefusedNavigation) {
  std::vector<NavigationAction> asked;
  page->view->setNavigationPolicy([&](const NavigationAction& a) {
    asked.push_back(a);
    return !(a.url && a.url->find("refused") != std::string::npos);
  });
  page->view->evaluateJavaScript("location.href = 'refused.html';");
  ASSERT_TRUE(spinUntil([&] { return !asked.empty(); }, 10));
  EXPECT_EQ(asked[0].url, "file://" + gDir + "/refused.html");
  EXPECT_TRUE(asked[0].mainFrame);
  spinFor(0.5);
  // The address must be the old one after time enough for a load. The check after this one adds
  // that the refused page, which sends a message when it runs, never ran.
  EXPECT_EQ(page->call("return location.href;").value, Json("file://" + gDir + "/index.html"));
  EXPECT_EQ(findMessage(page->messages, "refused"), nullptr);
  // The policy writes to a local list, so it is taken off before that list is gone.
  page->view->setNavigationPolicy(nullptr);
}

TEST_F(WebViews, RemovedHandlerDeliversNothingMore) {
  page->view->removeScriptMessageHandler("native");
  size_t before = page->messages.size();
  page->view->evaluateJavaScript("window.webkit.messageHandlers.native.postMessage('late');");
  // The answer to this second script shows that the page has dealt with the one before it, so an
  // absent message is not merely a late one. Whether that script failed or sent into the void
  // makes no difference.
  page->call("return 1;");
  spinFor(0.3);
  EXPECT_EQ(page->messages.size(), before);
}

TEST_F(WebViews, ContentProcessTerminationReachesTheHandler) {
  bool terminated = false;
  page->view->setContentProcessTerminatedHandler([&] { terminated = true; });
  webkit_web_view_terminate_web_process(gtk::webKitViewOf(*page->view));
  EXPECT_TRUE(spinUntil([&] { return terminated; }, 10));
}

TEST(WebViewLoads, FailureCodeReachesWebKitAndAbandonedTasksAreStopped) {
  auto page = std::make_unique<Page>("");
  WebKitWebView* view = gtk::webKitViewOf(*page->view);
  int code = 0;
  std::string domain;
  // The plus sign turns the lambda into a plain function pointer, as a GLib signal needs. It can
  // capture nothing, so the places to write to travel in the pair given as data.
  auto onFailed = +[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) -> gboolean {
    auto* out = static_cast<std::pair<int*, std::string*>*>(data);
    *out->first = error->code;
    *out->second = g_quark_to_string(error->domain);
    // Says that the failure is dealt with, which keeps WebKit from loading an error page of its
    // own.
    return TRUE;
  };
  std::pair<int*, std::string*> out{&code, &domain};
  g_signal_connect(view, "load-failed", G_CALLBACK(onFailed), &out);
  webkit_web_view_load_uri(view, "vobbin-test://host/missing.png");
  ASSERT_TRUE(spinUntil([&] { return code != 0; }, 15));
  EXPECT_EQ(code, -1100);
  EXPECT_EQ(domain, "vobbin-url-error-quark");
  g_signal_handlers_disconnect_by_data(view, &out);

  // A request still unanswered when its view goes away is stopped, and a
  // late answer is harmless.
  webkit_web_view_load_uri(view, "vobbin-test://host/hang");
  ASSERT_TRUE(spinUntil([&] { return page->scheme->held != nullptr; }, 15));
  // The handler and the task are held here as well, since the next step destroys the page and its
  // references to them.
  auto scheme = page->scheme;
  auto held = scheme->held;
  uint64_t id = held->taskId();
  EXPECT_GT(id, 0u);
  page.reset();
  // Checked straight after the reset, without turning the loop: the task has to be stopped while
  // the view is being destroyed, and once only.
  ASSERT_EQ(scheme->stopped.size(), 1u);
  EXPECT_EQ(scheme->stopped[0], id);
  held->didReceiveResponse(200, {});
  held->didReceiveData("late");
  held->didFinish();
  scheme->held.reset();
  spinFor(0.1);
}

// ---- painting of a transparent panel ----

// The window's own ARGB pixel, read back from the X server.
std::optional<uint32_t> pixelAt(PWindow& window, int x, int y) {
  ::Window xid = xidOf(window);
  // Asking the server for the image of a window that is not shown is an X error, which GDK by
  // default answers by ending the program; so such a window gives no pixel.
  if (!xid || !gtk_widget_get_mapped(GTK_WIDGET(gtk::gtkWindowOf(window)))) return std::nullopt;
  XSync(dpy(), False);
  XImage* image = XGetImage(dpy(), xid, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  auto pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0));
  XDestroyImage(image);
  return pixel;
}

// Looks at the colour and not the alpha: 0xffff0000 has red 255 and no green or blue, and the
// limits leave room for small differences in colour. No pixel counts as not red, which is why the
// test below also asks that the pixel be there.
bool isRed(std::optional<uint32_t> argb) {
  if (!argb) return false;
  uint32_t r = (*argb >> 16) & 0xff, g = (*argb >> 8) & 0xff, b = *argb & 0xff;
  return r > 200 && g < 60 && b < 60;
}

// WebKit's non-composited path blends each repaint over its kept copy of the
// view: an area that turns transparent again keeps its old pixels (trails).
TEST(TransparentPanel, AreasThatTurnTransparentShowNoOldPixels) {
  auto panel = makePanel(Rect{60, 60, 340, 200});
  panel->setIgnoresMouseEvents(true);
  WebViewConfiguration configuration;
  configuration.messageHandlerName = "native";
  configuration.documentStartScript = "window.started = true;";
  configuration.customScheme = "vobbin-paint";
  configuration.drawsBackground = false;
  auto view = gPlatform->makeWebView(configuration, Rect{0, 0, 340, 200});
  panel->setContentView(view);
  panel->orderFrontRegardless();
  view->loadFileUrl("file://" + gDir + "/paint.html", gDir);

  // The block covers x 20 to 140 and the image x 180 to 300, both y 20 to 140, so these points are
  // the centres of the two squares.
  ASSERT_TRUE(spinUntil([&] { return isRed(pixelAt(*panel, 80, 80)) && isRed(pixelAt(*panel, 240, 80)); }, 20))
      << "the red squares never showed";
  view->evaluateJavaScript("document.getElementById('block').style.display = 'none';");
  EXPECT_TRUE(spinUntil([&] { return !isRed(pixelAt(*panel, 80, 80)); }, 5)) << "the hidden block stays on screen";
  // The next frame is blue in a corner of 10 by 10 pixels and transparent elsewhere. The point
  // looked at is pixel (60, 60) of the image, so any red there is left over from the first frame.
  view->evaluateJavaScript("document.getElementById('frame').src = window.nextFrame;");
  EXPECT_TRUE(spinUntil([&] { return !isRed(pixelAt(*panel, 240, 80)); }, 5)) << "the old frame stays on screen";

  // Nothing paints the old pixels back later on.
  spinFor(0.5);
  EXPECT_FALSE(isRed(pixelAt(*panel, 240, 80)));
  auto cleared = pixelAt(*panel, 80, 80);
  ASSERT_TRUE(cleared.has_value());
  // The top eight bits are the alpha. Not being red is not enough, since a black or grey area
  // would hide the desktop behind the panel.
  EXPECT_EQ(*cleared >> 24, 0u) << std::hex << *cleared;  // fully transparent again
}

// ---- the application (last: a terminated application stays terminated) ----

class RecordingDelegate final : public ApplicationDelegate {
 public:
  void applicationDidFinishLaunching() override {
    ++launched;
    app->writeStandardOutput("launched\n");
    // Called from inside the launch, while run() is still under way, so the loop must end although
    // it may hardly have begun.
    app->terminate();
  }
  void applicationWillTerminate() override { ++terminated; }
  Application* app = nullptr;
  int launched = 0;
  int terminated = 0;
};

TEST(ZApplication, RunLaunchesOnceAndTerminateEndsTheLoop) {
  RecordingDelegate delegate;
  auto& app = gPlatform->application();
  delegate.app = &app;
  app.setDelegate(&delegate);
  app.setActivationPolicy(ActivationPolicy::Accessory);
  EXPECT_EQ(app.activationPolicy(), ActivationPolicy::Accessory);
  bool guardFired = false;
  // Ends the loop itself if the application does not, so that a failure shows as a failed check
  // and not as a run that hangs.
  guint guard = g_timeout_add(
      10000,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &guardFired);
  app.run();
  // A guard that fired has already removed itself, and removing its number again would draw a GLib
  // warning.
  if (!guardFired) g_source_remove(guard);
  EXPECT_FALSE(guardFired);
  EXPECT_EQ(delegate.launched, 1);
  EXPECT_EQ(delegate.terminated, 1);
  app.terminate();  // a second request changes nothing
  EXPECT_EQ(delegate.terminated, 1);
  app.setDelegate(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vobbin::test::TempDir dir;
  // 2 means that the tests could not be set up, here or for want of a display, which is different
  // from the 1 that failed tests give.
  if (dir.path().empty()) return 2;
  gDir = dir.path();
  // Has to be set before the platform is made and before GLib looks up the folder, since GLib
  // remembers the first answer. It keeps the run from touching the user's own settings.
  setenv("XDG_CONFIG_HOME", (gDir + "/config").c_str(), 1);
  // Reports from its load event, which comes after the iframe has loaded. testStart is set by the
  // document-start script alone, so its value tells whether that script ran before this one.
  dir.write("index.html", R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body>
<iframe src="child.html"></iframe>
<script>
window.addEventListener('load', () =>
  window.webkit.messageHandlers.native.postMessage({kind: 'main', start: String(window.testStart)}));
</script></body></html>)");
  // Sends one honest message and one that offers a false frame, both as the object the function is
  // called on and as an extra argument. Neither may change what the application is told about the
  // sender.
  dir.write("child.html", R"(<!doctype html><html><body><script>
const h = window.webkit.messageHandlers.native;
h.postMessage({kind: 'child', start: String(window.testStart)});
h.postMessage.call({isMainFrame: true, frameUrl: 'file:///x/index.html'}, {kind: 'spoof'}, true);
</script></body></html>)");
  // Two red squares: a block to hide and an image whose next frame is
  // transparent where the first one was red.
  dir.write("paint.html", R"(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: transparent; }
#block { position: absolute; left: 20px; top: 20px; width: 120px; height: 120px; background: #f00; }
#frame { position: absolute; left: 180px; top: 20px; width: 120px; height: 120px; }
</style></head><body><div id="block"></div><img id="frame">
<script>
function frame(fill) {
  const c = document.createElement('canvas');
  c.width = c.height = 120;
  const g = c.getContext('2d');
  g.fillStyle = fill ? '#f00' : '#00f';
  g.fillRect(0, 0, fill ? 120 : 10, fill ? 120 : 10);
  return c.toDataURL('image/png');
}
window.nextFrame = frame(false);
document.getElementById('frame').src = frame(true);
</script></body></html>)");
  dir.write("refused.html", R"(<!doctype html><html><body><script>
window.webkit.messageHandlers.native.postMessage({kind: 'refused'});
</script></body></html>)");

  // The platform is given the program's name alone, without the test runner's options, which is
  // the single argument the preferences test expects.
  std::vector<char*> args{argv[0]};
  auto platform = vobbin::platform::gtk::makeGtkPlatform(1, args.data());
  if (!platform) {
    fprintf(stderr, "no display\n");
    return 2;
  }
  gPlatform = platform.get();
  int result = RUN_ALL_TESTS();
  gPlatform = nullptr;
  // Destroyed by hand, after the tests and before the return, so that it goes while the temporary
  // folder declared above still exists.
  platform.reset();
  return result;
}
