// System notifications: sleep, wake, displays, session, screen lock, screen changes.
#pragma once

#include <functional>
#include <string>

namespace vobbin::platform {

// Notification names, as the host's handlers see them.
namespace notification {
inline constexpr const char* kWillSleep = "NSWorkspaceWillSleepNotification";
inline constexpr const char* kDidWake = "NSWorkspaceDidWakeNotification";
inline constexpr const char* kScreensDidSleep = "NSWorkspaceScreensDidSleepNotification";
inline constexpr const char* kScreensDidWake = "NSWorkspaceScreensDidWakeNotification";
inline constexpr const char* kSessionDidResignActive = "NSWorkspaceSessionDidResignActiveNotification";
inline constexpr const char* kSessionDidBecomeActive = "NSWorkspaceSessionDidBecomeActiveNotification";
inline constexpr const char* kScreenIsLocked = "com.apple.screenIsLocked";
inline constexpr const char* kScreenIsUnlocked = "com.apple.screenIsUnlocked";
inline constexpr const char* kScreenParametersChanged = "NSApplicationDidChangeScreenParametersNotification";
}  // namespace notification

enum class NotificationCenter {
  Workspace,    // sleep, wake, displays, session
  Distributed,  // screen lock
  Default,      // screen parameters
};

class SystemEvents {
 public:
  using Handler = std::function<void(const std::string& name)>;
  virtual ~SystemEvents() = default;
  // Handlers run on the main thread.
  virtual void addObserver(NotificationCenter center, const std::string& name, Handler handler) = 0;
  // Removes every observer registered on that center.
  virtual void removeObservers(NotificationCenter center) = 0;
  // Reads the states that come without a notification (the displays' power
  // level) and posts what changed; the host's 1 s tick calls it.
  virtual void poll() = 0;
};

}  // namespace vobbin::platform
