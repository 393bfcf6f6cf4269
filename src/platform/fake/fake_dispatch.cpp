/*
 * Runs tasks, delayed items, timers and turn checks on the thread that pumps them, against a clock
 * that moves only in advance(). That method steps to the earliest due event, runs it, then lets
 * runUntilIdle() empty the posted tasks and ask the turn checks. Handles share a small record with
 * the queue: they set a flag in it, and the queue drops flagged records later. Callbacks run with
 * the mutex released, so they may post or schedule more.
 */
#include "platform/fake/fake_dispatch.h"

#include <cmath>
#include <cstdio>

namespace vobbin::platform::fake {

struct FakeMainQueue::Delayed {
  Task task;
  bool cancelled = false;
};

struct FakeMainQueue::TimerState {
  double interval = 0;
  double next = 0;
  TimerMode mode = TimerMode::Default;
  Task task;
  bool valid = true;
};

struct FakeMainQueue::TurnState {
  std::function<bool()> due;
  Task run;
  bool live = true;
};

class FakeMainQueue::FakeTurnCheck final : public Subscription {
 public:
  explicit FakeTurnCheck(std::shared_ptr<TurnState> s) : s_(std::move(s)) {}
  // Touches only the shared record, so the handle may outlive the queue; runUntilIdle() erases it
  // later.
  ~FakeTurnCheck() override { s_->live = false; }

 private:
  std::shared_ptr<TurnState> s_;
};

class FakeMainQueue::Item final : public WorkItem {
 public:
  explicit Item(std::shared_ptr<Delayed> d) : d_(std::move(d)) {}
  // The entry stays in delayed_ until it reaches the front in advance(). Dropping an Item without
  // cancel() still lets its task run.
  void cancel() override { d_->cancelled = true; }
  bool isCancelled() const override { return d_->cancelled; }

 private:
  std::shared_ptr<Delayed> d_;
};

class FakeMainQueue::FakeTimer final : public Timer {
 public:
  explicit FakeTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  // Dropping the handle stops the timer, so the caller must keep it for as long as ticks are
  // wanted.
  ~FakeTimer() override { invalidate(); }
  void invalidate() override { s_->valid = false; }

 private:
  std::shared_ptr<TimerState> s_;
};

FakeMainQueue::FakeMainQueue() = default;
FakeMainQueue::~FakeMainQueue() = default;

void FakeMainQueue::post(Task task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

namespace {
std::string formatSeconds(double s) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", s);
  return buffer;
}
}  // namespace

std::shared_ptr<WorkItem> FakeMainQueue::postAfter(double seconds, Task task) {
  // Journals the delay before clamping: postAfter(-1) records "after:-1" but is due at the current
  // uptime.
  if (journal_) journal_->push_back("after:" + formatSeconds(seconds));
  auto d = std::make_shared<Delayed>();
  d->task = std::move(task);
  std::lock_guard lock(mutex_);
  delayed_.emplace(uptime_ + std::max(0.0, seconds), d);
  return std::make_shared<Item>(d);
}

std::unique_ptr<Timer> FakeMainQueue::scheduleTimer(double interval, TimerMode mode, Task task) {
  if (journal_) {
    journal_->push_back("timer:" + formatSeconds(interval) + (mode == TimerMode::Common ? ":common" : ":default"));
  }
  auto s = std::make_shared<TimerState>();
  s->interval = interval;
  // The interval must be above zero, or advance() would find this timer due again without end.
  s->next = uptime_ + interval;
  s->mode = mode;
  s->task = std::move(task);
  std::lock_guard lock(mutex_);
  timers_.push_back(s);
  return std::make_unique<FakeTimer>(s);
}

std::unique_ptr<Subscription> FakeMainQueue::addTurnCheck(std::function<bool()> due, Task run) {
  auto s = std::make_shared<TurnState>();
  s->due = std::move(due);
  s->run = std::move(run);
  std::lock_guard lock(mutex_);
  turnChecks_.push_back(s);
  return std::make_unique<FakeTurnCheck>(s);
}

size_t FakeMainQueue::runUntilIdle() {
  size_t ran = 0;
  // Like the real loop: the checks are asked once the turn's tasks ran, and
  // what a check runs may post more.
  for (int turn = 0; turn < 10000; ++turn) {
    ran += runPosted();
    std::vector<std::shared_ptr<TurnState>> checks;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(turnChecks_, [](const auto& c) { return !c->live; });
      // A copy, because a check may add subscriptions while the loop walks the list. One check can
      // also end a later one, hence the second look at live.
      checks = turnChecks_;
    }
    bool any = false;
    for (const auto& check : checks) {
      if (check->live && check->due && check->due()) {
        any = true;
        if (check->run) check->run();
      }
    }
    if (!any && pendingTasks() == 0) break;
  }
  return ran;
}

size_t FakeMainQueue::runPosted() {
  size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

void FakeMainQueue::advance(double seconds) {
  const double end = uptime_ + seconds;
  // Earlier posts run at the old time, so delays they start count from there: a posted task that
  // calls postAfter(1) sees it fire within advance(1).
  runUntilIdle();
  for (;;) {
    // The earliest due event among delayed items and running timers.
    double dueAt = end + 1;
    std::shared_ptr<Delayed> item;
    std::shared_ptr<TimerState> timer;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(timers_, [](const auto& t) { return !t->valid; });
      auto it = delayed_.begin();
      while (it != delayed_.end() && it->second->cancelled) it = delayed_.erase(it);
      if (it != delayed_.end() && it->first <= end) {
        dueAt = it->first;
        item = it->second;
      }
      for (const auto& t : timers_) {
        // The strict comparison lets a delayed item win a tie, and the timer scheduled first win
        // among timers. From uptime 1000, with postAfter(2) and a timer of interval 1, advance(2)
        // runs the timer at 1001, the item at 1002, then the timer at 1002.
        if (t->next <= end && t->next < dueAt) {
          dueAt = t->next;
          timer = t;
          item = nullptr;
        }
      }
      if (!item && !timer) break;
      uptime_ = std::max(uptime_, dueAt);
      if (item) {
        for (auto i = delayed_.begin(); i != delayed_.end(); ++i) {
          if (i->second == item) {
            delayed_.erase(i);
            break;
          }
        }
      } else {
        // Moved on before the mode is checked, so a Default timer's tick during menu tracking is
        // skipped, not saved up for later.
        timer->next += timer->interval;
      }
    }
    if (item) {
      item->task();
    } else if (timer->valid && !(timer->mode == TimerMode::Default && menuTracking_)) {
      timer->task();
    }
    runUntilIdle();
  }
  uptime_ = end;
}

size_t FakeMainQueue::pendingTasks() const {
  std::lock_guard lock(mutex_);
  return posted_.size();
}

size_t FakeMainQueue::pendingDelayed() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // Cancelled entries can still sit behind a live one, so they are left out here.
  for (const auto& [at, d] : delayed_) n += d->cancelled ? 0 : 1;
  return n;
}

size_t FakeMainQueue::liveTimers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& t : timers_) n += t->valid ? 1 : 0;
  return n;
}

void FakeTaskQueue::async(Task task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

size_t FakeTaskQueue::run() {
  size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

size_t FakeTaskQueue::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

TaskQueue& FakeDispatch::global(QualityOfService qos) {
  return qos == QualityOfService::Utility ? utility_ : userInitiated_;
}

std::shared_ptr<TaskQueue> FakeDispatch::makeSerialQueue(const std::string&) {
  auto q = std::make_shared<FakeTaskQueue>();
  // Shared ownership lets drain() run the queue's tasks even after the caller drops its pointer.
  serial_.push_back(q);
  return q;
}

// Main goes last, so results that background tasks post to it are handled in the same round; work
// it hands back waits for the next. A round that ran no queued task ends the loop.
void FakeDispatch::drain() {
  for (int round = 0; round < 10000; ++round) {
    size_t ran = utility_.run() + userInitiated_.run();
    for (auto& q : serial_) ran += q->run();
    ran += main_.runUntilIdle();
    if (ran == 0) return;
  }
}

}  // namespace vobbin::platform::fake
