/*
 * Holds observers in one list and delivers a notification by matching center and name. The list is
 * changed before the backend hook is told, so a hook that asks observerCount sees the new state.
 * Delivery works on a copy of the matching handlers.
 */
#include "platform/core/system_events_base.h"

#include <algorithm>

namespace vobbin::platform {

void SystemEventsBase::addObserver(NotificationCenter center, const std::string& name, Handler handler) {
  observers_.push_back(Observer{center, name, std::move(handler)});
  observerAdded(center, name);
}

void SystemEventsBase::removeObservers(NotificationCenter center) {
  std::erase_if(observers_, [center](const Observer& o) { return o.center == center; });
  observersRemoved(center);
}

int SystemEventsBase::post(NotificationCenter center, const std::string& name) {
  // Observers may add or remove observers while they run.
  std::vector<Handler> handlers;
  for (const auto& o : observers_) {
    if (o.center == center && o.name == name && o.handler) handlers.push_back(o.handler);
  }
  // A handler removed by an earlier one still runs in this round; one added now waits for the next
  // post.
  for (auto& handler : handlers) handler(name);
  return static_cast<int>(handlers.size());
}

size_t SystemEventsBase::observerCount(NotificationCenter center) const {
  return static_cast<size_t>(
      std::count_if(observers_.begin(), observers_.end(), [center](const Observer& o) { return o.center == center; }));
}

}  // namespace vobbin::platform
