// The main queue, background queues, delayed work items and timers.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vobbin::platform {

using Task = std::function<void()>;

// A delayed task that can be cancelled before it runs; a cancelled item never runs.
class WorkItem {
 public:
  virtual ~WorkItem() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

enum class TimerMode {
  Default,  // pauses while one of our menus is being tracked
  Common,   // keeps running while a menu is tracked
};

// A repeating timer; stops for good when invalidated or destroyed.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
};

// Stands for something that stops when this object is destroyed.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

// Runs tasks in order on one thread, or concurrently for a global queue.
class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  virtual void async(Task task) = 0;
};

enum class QualityOfService { Utility, UserInitiated };

// The main thread's queue. post() may be called from any thread; everything
// else only from the main thread.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(Task task) = 0;
  virtual std::shared_ptr<WorkItem> postAfter(double seconds, Task task) = 0;
  virtual std::unique_ptr<Timer> scheduleTimer(double interval, TimerMode mode, Task task) = 0;
  // Seconds since boot, monotonic.
  virtual double uptime() const = 0;
  // Seconds since 1970.
  virtual double wallClock() const = 0;
  // Set while one of our menus is shown: default-mode timers pause.
  virtual void setMenuTracking(bool tracking) = 0;
  // Asks `due` at every turn of the loop, after that turn's tasks, timers and
  // events ran and before the loop waits; when it answers true, `run` runs
  // at once, before the loop waits. `due` must be cheap and change nothing.
  // Stops when the subscription is destroyed.
  virtual std::unique_ptr<Subscription> addTurnCheck(std::function<bool()> due, Task run) = 0;
};

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual MainQueue& main() = 0;
  virtual TaskQueue& global(QualityOfService qos) = 0;
  virtual std::shared_ptr<TaskQueue> makeSerialQueue(const std::string& label) = 0;
};

}  // namespace vobbin::platform
