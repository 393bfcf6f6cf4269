#include "platform/gtk/main_queue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>

#include "common/timeutil.h"

namespace vobbin::platform::gtk {

namespace {

gint64 secondsToMicros(double seconds) {
  if (!(seconds > 0)) return 0;
  double us = std::ceil(seconds * 1e6);
  return us > 1e15 ? static_cast<gint64>(1e15) : static_cast<gint64>(us);
}

// A source that fires at exact microsecond deadlines. The next deadline
// follows the previous one (not the dispatch time), so an interval of 1/60 s
// averages 16.67 ms instead of drifting to whole milliseconds; after a long
// stall it restarts from now instead of firing a burst.
struct TickSource {
  GSource base;
  gint64 interval;  // 0 for a one-shot source
  gint64 due;
};

gboolean dispatchTick(GSource* source, GSourceFunc callback, gpointer data) {
  auto* tick = reinterpret_cast<TickSource*>(source);
  gint64 now = g_source_get_time(source);
  if (tick->interval > 0) {
    tick->due += tick->interval;
    if (tick->due <= now) tick->due = now + tick->interval;
    g_source_set_ready_time(source, tick->due);
  }
  gboolean keep = callback ? callback(data) : G_SOURCE_REMOVE;
  return tick->interval > 0 ? keep : G_SOURCE_REMOVE;
}

// Stops one of our sources for good and drops our reference to it.
void releaseSource(GSource*& source) {
  if (GSource* s = std::exchange(source, nullptr)) {
    g_source_destroy(s);
    g_source_unref(s);
  }
}

GSourceFuncs tickFuncs = {nullptr, nullptr, dispatchTick, nullptr, nullptr, nullptr};

GSource* attachTick(gint64 delay, gint64 interval, gint priority, GSourceFunc callback, gpointer data,
                    GDestroyNotify destroy) {
  GSource* source = g_source_new(&tickFuncs, sizeof(TickSource));
  auto* tick = reinterpret_cast<TickSource*>(source);
  tick->interval = interval;
  tick->due = g_get_monotonic_time() + delay;
  // Repeating timers of one interval share a grid of deadlines, so timers
  // made one after another wake the loop once per period, not once each.
  if (interval > 0) tick->due = (tick->due + interval - 1) / interval * interval;
  g_source_set_ready_time(source, tick->due);
  g_source_set_priority(source, priority);
  g_source_set_callback(source, callback, data, destroy);
  g_source_attach(source, nullptr);
  return source;
}

class GWorkItem final : public WorkItem, public std::enable_shared_from_this<GWorkItem> {
 public:
  explicit GWorkItem(Task task) : task_(std::move(task)) {}
  ~GWorkItem() override { releaseSource(source_); }

  void start(double seconds) {
    // The source holds the item alive until it runs or is cancelled.
    auto* hold = new std::shared_ptr<GWorkItem>(shared_from_this());
    source_ = attachTick(secondsToMicros(seconds), 0, G_PRIORITY_DEFAULT, &GWorkItem::fire, hold,
                         [](gpointer p) { delete static_cast<std::shared_ptr<GWorkItem>*>(p); });
  }

  void cancel() override {
    cancelled_ = true;
    task_ = nullptr;
    releaseSource(source_);
  }
  bool isCancelled() const override { return cancelled_; }

 private:
  static gboolean fire(gpointer data) {
    auto self = *static_cast<std::shared_ptr<GWorkItem>*>(data);
    GSource* source = self->source_;
    self->source_ = nullptr;
    if (source) g_source_unref(source);
    if (!self->cancelled_ && self->task_) {
      Task task = std::move(self->task_);
      self->task_ = nullptr;
      task();
    }
    return G_SOURCE_REMOVE;
  }

  Task task_;
  GSource* source_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

class GTimer final : public Timer {
 public:
  struct State {
    Task task;
    TimerMode mode;
    std::shared_ptr<bool> tracking;
    bool valid = true;
  };

  GTimer(double interval, TimerMode mode, Task task, std::shared_ptr<bool> tracking)
      : state_(std::make_shared<State>(State{std::move(task), mode, std::move(tracking)})) {
    gint64 step = std::max<gint64>(secondsToMicros(interval), 1000);
    auto* hold = new std::shared_ptr<State>(state_);
    // The priority WebKit gives the work its threads hand to this loop: a
    // step that comes due while such work waits (the deferred wakeups below)
    // runs in the same turn as that work. A turn visits every source of the
    // loop (about 90 with two web views), so a second turn is not cheap.
    source_ = attachTick(step, step, G_PRIORITY_HIGH_IDLE, &GTimer::fire, hold,
                         [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
  }
  ~GTimer() override { invalidate(); }

  void invalidate() override {
    state_->valid = false;
    releaseSource(source_);
  }

 private:
  static gboolean fire(gpointer data) {
    // Keep the state alive even if the task invalidates or destroys the timer.
    std::shared_ptr<State> state = *static_cast<std::shared_ptr<State>*>(data);
    if (!state->valid) return G_SOURCE_REMOVE;
    if (state->mode == TimerMode::Default && *state->tracking) return G_SOURCE_CONTINUE;
    if (state->task) state->task();
    return state->valid ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  std::shared_ptr<State> state_;
  GSource* source_ = nullptr;
};

// A source asked in every turn's prepare phase: the loop runs it at once
// when its check says so and otherwise sleeps as if it were not there.
struct TurnSource {
  GSource base;
  struct Hooks {
    std::function<bool()> due;
    Task run;
  }* hooks;
};

GSourceFuncs turnFuncs = {
    [](GSource* source, gint* timeout) -> gboolean {
      *timeout = -1;
      auto* hooks = reinterpret_cast<TurnSource*>(source)->hooks;
      return hooks->due && hooks->due();
    },
    [](GSource*) -> gboolean { return FALSE; },
    [](GSource* source, GSourceFunc, gpointer) -> gboolean {
      // A copy: the task may end the subscription.
      Task run = reinterpret_cast<TurnSource*>(source)->hooks->run;
      if (run) run();
      return G_SOURCE_CONTINUE;
    },
    [](GSource* source) { delete reinterpret_cast<TurnSource*>(source)->hooks; },
    nullptr,
    nullptr};

class TurnCheck final : public Subscription {
 public:
  TurnCheck(std::function<bool()> due, Task run) {
    source_ = g_source_new(&turnFuncs, sizeof(TurnSource));
    reinterpret_cast<TurnSource*>(source_)->hooks = new TurnSource::Hooks{std::move(due), std::move(run)};
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_attach(source_, nullptr);
  }
  ~TurnCheck() override { releaseSource(source_); }

 private:
  GSource* source_ = nullptr;
};

size_t globalThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8); }

}  // namespace

struct GtkMainQueue::QueueSource {
  GSource base;
  GtkMainQueue* queue;
};

gboolean GtkMainQueue::prepareQueue(GSource* source, gint* timeout) {
  *timeout = -1;
  return checkQueue(source);
}

gboolean GtkMainQueue::checkQueue(GSource* source) {
  auto* self = reinterpret_cast<QueueSource*>(source)->queue;
  std::lock_guard lock(self->mutex_);
  return !self->tasks_.empty();
}

gboolean GtkMainQueue::dispatchQueue(GSource* source, GSourceFunc, gpointer) {
  auto* self = reinterpret_cast<QueueSource*>(source)->queue;
  std::deque<Task> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->tasks_);
  }
  // Tasks posted while this batch runs wait for the next turn of the loop.
  for (auto& task : batch) {
    if (task) task();
  }
  return G_SOURCE_CONTINUE;
}

namespace {
GSourceFuncs queueFuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

GtkMainQueue::GtkMainQueue() {
  queueFuncs.prepare = &GtkMainQueue::prepareQueue;
  queueFuncs.check = &GtkMainQueue::checkQueue;
  queueFuncs.dispatch = &GtkMainQueue::dispatchQueue;
  source_ = g_source_new(&queueFuncs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(source_)->queue = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, nullptr);
}

GtkMainQueue::~GtkMainQueue() { releaseSource(source_); }

void GtkMainQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  g_main_context_wakeup(nullptr);
}

std::shared_ptr<WorkItem> GtkMainQueue::postAfter(double seconds, Task task) {
  auto item = std::make_shared<GWorkItem>(std::move(task));
  item->start(seconds);
  return item;
}

std::unique_ptr<Timer> GtkMainQueue::scheduleTimer(double interval, TimerMode mode, Task task) {
  return std::make_unique<GTimer>(interval, mode, std::move(task), trackingFlag_);
}

double GtkMainQueue::uptime() const { return systemUptimeSeconds(); }

double GtkMainQueue::wallClock() const { return systemWallSeconds(); }

void GtkMainQueue::setMenuTracking(bool tracking) { *trackingFlag_ = tracking; }

std::unique_ptr<Subscription> GtkMainQueue::addTurnCheck(std::function<bool()> due, Task run) {
  return std::make_unique<TurnCheck>(std::move(due), std::move(run));
}

GtkDispatch::GtkDispatch() : utility_(globalThreads()), userInitiated_(globalThreads()) {}

TaskQueue& GtkDispatch::global(QualityOfService qos) {
  return qos == QualityOfService::UserInitiated ? userInitiated_ : utility_;
}

guint addFdWatch(int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data) {
  GSource* source = g_unix_fd_source_new(fd, condition);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(callback), data, nullptr);
  guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id;
}

namespace {

GPollFunc gSystemPoll = nullptr;

gint pollDeferring(GPollFD* fds, guint count, gint timeoutMs) {
  constexpr gint kFrameMs = 17;  // one 60 Hz frame: GLib rounds a timeout up to whole milliseconds
  constexpr guint kMostDescriptors = 64;
  if (timeoutMs <= 0 || timeoutMs > kFrameMs || count > kMostDescriptors) return gSystemPoll(fds, count, timeoutMs);
  std::array<gushort, kMostDescriptors> events;
  for (guint i = 0; i < count; ++i) events[i] = std::exchange(fds[i].events, gushort{0});
  gSystemPoll(fds, count, timeoutMs);  // a hang-up still ends it early
  for (guint i = 0; i < count; ++i) fds[i].events = events[i];
  return gSystemPoll(fds, count, 0);
}

}  // namespace

void deferWakeupsWithinAFrame(bool enabled) {
  if (!gSystemPoll) gSystemPoll = g_main_context_get_poll_func(nullptr);
  g_main_context_set_poll_func(nullptr, enabled ? pollDeferring : gSystemPoll);
}

std::shared_ptr<TaskQueue> GtkDispatch::makeSerialQueue(const std::string&) { return std::make_shared<ThreadQueue>(1); }

}  // namespace vobbin::platform::gtk
