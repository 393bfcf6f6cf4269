// The pet page's timers: at most one pending delay per named channel, run by
// the host and answered with a "timer" message.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/json.h"
#include "platform/dispatch.h"

namespace vobbin {

class PageTimers : public std::enable_shared_from_this<PageTimers> {
 public:
  // `reply` sends the "timer" message to the pet page.
  PageTimers(platform::MainQueue& queue, std::function<void(const Json&)> reply);
  PageTimers(const PageTimers&) = delete;
  PageTimers& operator=(const PageTimers&) = delete;

  // The page's "schedule": replaces the channel's pending timer. Bodies
  // with a missing or mistyped member, an unknown channel or a delay outside
  // 0 to 60 000 ms are dropped.
  void schedule(const Json& body);
  // The page's "cancelTimer".
  void cancelTimer(const Json& body);
  // Cancels every pending timer; a cancelled timer never replies.
  void cancelAll();
  size_t pending() const { return jobs_.size(); }

 private:
  platform::MainQueue& queue_;
  std::function<void(const Json&)> reply_;
  std::map<std::string, std::shared_ptr<platform::WorkItem>> jobs_;
};

}  // namespace vobbin
