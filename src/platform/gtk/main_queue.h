// The main queue on the GLib default main context, timers and background queues.
#pragma once

#include <glib-unix.h>
#include <glib.h>

#include <deque>
#include <memory>
#include <mutex>

#include "platform/dispatch.h"
#include "platform/posix/thread_queues.h"

namespace vobbin::platform::gtk {

class GtkMainQueue final : public MainQueue {
 public:
  GtkMainQueue();
  ~GtkMainQueue() override;
  GtkMainQueue(const GtkMainQueue&) = delete;
  GtkMainQueue& operator=(const GtkMainQueue&) = delete;

  void post(Task task) override;
  std::shared_ptr<WorkItem> postAfter(double seconds, Task task) override;
  std::unique_ptr<Timer> scheduleTimer(double interval, TimerMode mode, Task task) override;
  double uptime() const override;
  double wallClock() const override;
  void setMenuTracking(bool tracking) override;
  std::unique_ptr<Subscription> addTurnCheck(std::function<bool()> due, Task run) override;

 private:
  struct QueueSource;
  static gboolean dispatchQueue(GSource* source, GSourceFunc, gpointer);
  static gboolean checkQueue(GSource* source);
  static gboolean prepareQueue(GSource* source, gint* timeout);

  std::mutex mutex_;
  std::deque<Task> tasks_;
  GSource* source_ = nullptr;
  // Shared with the timers so that a timer outliving the queue stays harmless.
  std::shared_ptr<bool> trackingFlag_ = std::make_shared<bool>(false);
};

// Calls `callback` on the main thread while `fd` has `condition`; the id
// goes to g_source_remove. Unlike g_unix_fd_add, a dispatch costs the loop
// no extra turn: GLib takes a non-recursive source's descriptor out of the
// poll and back in around each dispatch, and wakes its own loop both times.
// The callback must not run a nested loop.
guint addFdWatch(int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data);

// While the loop is due to wake within one 60 Hz frame anyway, nothing
// else wakes it before then: input on any descriptor and wakeups from other
// threads wait for that wake, at most one frame, and are seen in its turn.
// Each of a walk's 60 moves a second brings the window manager's report of
// the move; WebKit posts work from its threads many times a frame, and each
// of its dispatches wakes the loop once more from the main thread itself.
// Each of these would otherwise cost a turn of its own. A hang-up still
// wakes the loop at once. Only the default context's poll is changed.
void deferWakeupsWithinAFrame(bool enabled);

class GtkDispatch final : public Dispatch {
 public:
  GtkDispatch();
  MainQueue& main() override { return main_; }
  TaskQueue& global(QualityOfService qos) override;
  std::shared_ptr<TaskQueue> makeSerialQueue(const std::string& label) override;
  GtkMainQueue& gtkMain() { return main_; }

 private:
  GtkMainQueue main_;
  ThreadQueue utility_;
  ThreadQueue userInitiated_;
};

}  // namespace vobbin::platform::gtk
