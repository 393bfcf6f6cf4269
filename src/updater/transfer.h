// One request of the updater's io queue (a package range or the installer
// endpoint) and the limits of the ranged transfer. Private to the updater.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_session.h"
#include "updater/app_updater.h"

namespace vobbin::updater {

// A request that wrote less than this counts as a failure.
inline constexpr int64_t kProgressThreshold = 262144;
// A resume is made while the failures in a row stay below this.
inline constexpr int kConsecutiveFailureLimit = 7;
// A resume is made while the ended requests of one download stay below this.
inline constexpr int kSegmentLimit = 31;
// A request that wrote this much clears the retry message.
inline constexpr int64_t kMessageClearBytes = 65536;
inline constexpr int kInstallerAttempts = 3;
inline constexpr double kProgressCap = 99.5;

// The percentage of `done` in `total`, capped below completion; 0 without both.
double cappedPercent(int64_t done, int64_t total);

struct AppUpdater::RetryWork {
  bool cancelled = false;  // io queue
};

// What one installer endpoint request has seen; io queue.
struct AppUpdater::EndpointCall {
  std::string authURL;
  std::string token;
  UpdateInfo info;
  int attempt = 1;
  enum class Phase { Waiting, Body, Refusal, Done } phase = Phase::Waiting;
  int status = 0;
  std::string refusalBody;
  bool refusalTruncated = false;
  PartFile body;  // a 200 answer streams into the part file
  std::string partPath;
  int64_t written = 0;
};

struct AppUpdater::Transfer {
  std::shared_ptr<net::HttpTask> task;
  std::optional<EndpointCall> endpoint;  // io queue

  // Received bytes on their way from the session's worker to the io queue.
  // push() returns true when the caller must queue a flush; it waits while
  // `limit` bytes are still unwritten, so memory stays bounded when the disk
  // is slower than the network.
  bool push(std::string_view chunk, size_t limit) {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return closed_ || unwritten_.size() < limit; });
    if (closed_) return false;
    unwritten_.append(chunk);
    if (flushQueued_) return false;
    flushQueued_ = true;
    return true;
  }
  std::string take() {
    std::lock_guard lock(mutex_);
    flushQueued_ = false;
    std::string out;
    out.swap(unwritten_);
    drained_.notify_all();
    return out;
  }
  // No more bytes are taken; a waiting worker goes on.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    unwritten_.clear();
    drained_.notify_all();
  }
  void cancel() {
    if (task) task->cancel();
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  std::string unwritten_;
  bool flushQueued_ = false;
  bool closed_ = false;
};

}  // namespace vobbin::updater
