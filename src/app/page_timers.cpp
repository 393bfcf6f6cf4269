/*
 * Runs the page's delays on the main queue with one map entry per channel. An entry lasts until
 * its job fires, is cancelled or is replaced. A firing job removes its entry before it replies, so
 * a reply that leads to a new schedule on the same channel does not lose the new entry.
 */
#include "app/page_timers.h"

namespace vobbin {

namespace {

constexpr double kMaxTimerDelayMs = 60000;

bool isTimerChannel(const std::string& channel) {
  static const char* const kChannels[] = {"animation", "bubble", "runTransition", "roamStop", "launch", "headTrack"};
  for (const char* name : kChannels) {
    if (channel == name) return true;
  }
  return false;
}

}  // namespace

PageTimers::PageTimers(platform::MainQueue& queue, std::function<void(const Json&)> reply)
    : queue_(queue), reply_(std::move(reply)) {}

void PageTimers::schedule(const Json& body) {
  auto channel = readString(body, "channel");
  auto token = readInteger(body, "token");
  auto delayMs = readNumber(body, "delayMs");
  if (!channel || !isTimerChannel(*channel) || !token || !delayMs) return;
  if (!(*delayMs >= 0 && *delayMs <= kMaxTimerDelayMs)) return;  // NaN fails too
  if (auto existing = jobs_.find(*channel); existing != jobs_.end() && existing->second) existing->second->cancel();
  // A waiting job does not keep the timers alive; if they are gone when it fires, it sends
  // nothing.
  std::weak_ptr<PageTimers> weak = weak_from_this();
  std::string name = *channel;
  // Returned unchanged in the reply, so the page can tell which request it answers.
  int64_t echo = *token;
  // The queue takes seconds: 1500 ms becomes 1.5.
  jobs_[name] = queue_.postAfter(*delayMs / 1000.0, [weak, name, echo] {
    auto self = weak.lock();
    if (!self) return;
    self->jobs_.erase(name);
    self->reply_(Json{{"type", "timer"}, {"channel", name}, {"token", echo}});
  });
}

void PageTimers::cancelTimer(const Json& body) {
  auto channel = readString(body, "channel");
  if (!channel) return;
  auto it = jobs_.find(*channel);
  if (it == jobs_.end()) return;
  auto item = std::move(it->second);
  jobs_.erase(it);
  if (item) item->cancel();
}

void PageTimers::cancelAll() {
  auto pending = std::move(jobs_);
  // A moved-from map is valid but not guaranteed to be empty, and pending() reads its size.
  jobs_.clear();
  for (auto& [channel, item] : pending) {
    if (item) item->cancel();
  }
}

}  // namespace vobbin
