// The observer table every backend keeps the same way.
#pragma once

#include <string>
#include <vector>

#include "platform/events.h"

namespace vobbin::platform {

class SystemEventsBase : public SystemEvents {
 public:
  void addObserver(NotificationCenter center, const std::string& name, Handler handler) final;
  void removeObservers(NotificationCenter center) final;
  // Delivers a notification to the observers of that center and name, in the
  // order they were added; returns how many ran.
  int post(NotificationCenter center, const std::string& name);
  size_t observerCount(NotificationCenter center) const;

 protected:
  SystemEventsBase() = default;
  // An observer was added (a backend starts listening on the first one).
  virtual void observerAdded(NotificationCenter center, const std::string& name) = 0;
  // Every observer of that center was removed.
  virtual void observersRemoved(NotificationCenter) {}

 private:
  struct Observer {
    NotificationCenter center;
    std::string name;
    Handler handler;
  };
  std::vector<Observer> observers_;
};

}  // namespace vobbin::platform
