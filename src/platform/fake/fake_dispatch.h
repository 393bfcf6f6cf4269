// Deterministic queues for tests: virtual time, hand-pumped main queue,
// background queues that run when pumped.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"

namespace vobbin::platform::fake {

class FakeMainQueue final : public MainQueue {
 public:
  FakeMainQueue();
  ~FakeMainQueue() override;

  void post(Task task) override;
  std::shared_ptr<WorkItem> postAfter(double seconds, Task task) override;
  std::unique_ptr<Timer> scheduleTimer(double interval, TimerMode mode, Task task) override;
  double uptime() const override { return uptime_; }
  double wallClock() const override { return wallEpoch_ + uptime_; }
  void setMenuTracking(bool tracking) override { menuTracking_ = tracking; }
  bool menuTracking() const { return menuTracking_; }
  std::unique_ptr<Subscription> addTurnCheck(std::function<bool()> due, Task run) override;

  // Runs posted tasks (and tasks they post) and the turn checks that are due
  // until none is left; due delayed items and timers are not advanced.
  // Returns how many posted tasks ran.
  size_t runUntilIdle();
  // Moves virtual time forward, firing due items and timers in time order
  // and running posted tasks after each.
  void advance(double seconds);
  void setWallClock(double secondsSince1970) { wallEpoch_ = secondsSince1970 - uptime_; }
  // Records "timer:<interval>:<default|common>" and "after:<seconds>" entries.
  void setJournal(std::shared_ptr<std::vector<std::string>> journal) { journal_ = std::move(journal); }
  size_t pendingTasks() const;
  size_t pendingDelayed() const;
  size_t liveTimers() const;

 private:
  struct Delayed;
  struct TimerState;
  struct TurnState;
  class Item;
  class FakeTimer;
  class FakeTurnCheck;

  size_t runPosted();

  mutable std::mutex mutex_;  // post() may come from other threads
  std::deque<Task> posted_;
  std::multimap<double, std::shared_ptr<Delayed>> delayed_;
  std::vector<std::shared_ptr<TimerState>> timers_;
  std::vector<std::shared_ptr<TurnState>> turnChecks_;
  double uptime_ = 1000.0;
  double wallEpoch_ = 1'700'000'000.0;
  bool menuTracking_ = false;
  std::shared_ptr<std::vector<std::string>> journal_;
};

// Tasks queue up until run() is called (from the test's thread).
class FakeTaskQueue final : public TaskQueue {
 public:
  void async(Task task) override;
  size_t run();
  size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
};

class FakeDispatch final : public Dispatch {
 public:
  MainQueue& main() override { return main_; }
  TaskQueue& global(QualityOfService qos) override;
  std::shared_ptr<TaskQueue> makeSerialQueue(const std::string& label) override;

  FakeMainQueue& fakeMain() { return main_; }
  FakeTaskQueue& utility() { return utility_; }
  FakeTaskQueue& userInitiated() { return userInitiated_; }
  // Runs every background queue's tasks, then the main queue, until all are idle.
  void drain();

 private:
  FakeMainQueue main_;
  FakeTaskQueue utility_;
  FakeTaskQueue userInitiated_;
  std::vector<std::shared_ptr<FakeTaskQueue>> serial_;
};

}  // namespace vobbin::platform::fake
