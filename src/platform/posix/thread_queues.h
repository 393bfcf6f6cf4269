// Thread-backed queues shared by the real backends.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch.h"

namespace vobbin::platform {

// A pool of `threads` workers taking tasks in submission order. One thread
// makes a serial queue.
class ThreadQueue final : public TaskQueue {
 public:
  explicit ThreadQueue(size_t threads);
  ~ThreadQueue() override;  // runs the tasks still queued, then joins
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  void async(Task task) override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vobbin::platform
