// What the host needs of the services it makes on first use. Each is an
// interface: the composition root beside main.cpp makes the real ones (chat
// client, frame-pack store, updater), the host's tests their stand-ins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/platform.h"

namespace vobbin {

class ChatService {
 public:
  virtual ~ChatService() = default;
  virtual bool hasCloudSession() = 0;
  // The token of the stored cloud session, if any.
  virtual std::optional<std::string> cloudSessionToken() = 0;
  virtual void reportCloudPresence(const std::string& day, int64_t seconds) = 0;
  virtual void syncCloudSchedule(int64_t wakeAtMs, int64_t sleepAtMs) = 0;
  // The night lock ended, signed in: the cloud answers what was left
  // overnight; the result dictionary comes once, later, on the main queue.
  virtual void triggerCloudWakeAndSync(std::function<void(Json result)> completion) = 0;
  // The night lock ended, signed out: the gateway answers the local queue;
  // true once it was answered, stored and emptied. Once, later, on the main queue.
  virtual void flushLocalSleepQueue(std::optional<std::string> liveActivity, std::optional<std::string> phaseLabel,
                                    std::function<void(bool answered)> completion) = 0;
};

class AssetService {
 public:
  virtual ~AssetService() = default;
  virtual bool hasAllBundledFrames() = 0;
  virtual std::string detectedFrameExtension() = 0;
  // Thread-safe; runs on a background queue at launch.
  virtual void seedFromBundleIfNeeded() = 0;
  virtual std::shared_ptr<platform::URLSchemeHandler> makeSchemeHandler() = 0;
};

// What the host asks of the self-updater.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // `token` is the cloud session's, none without a session.
  virtual void check(const std::optional<std::string>& token, bool manual) = 0;
  // The update state payload the settings page shows.
  virtual Json statePayload() = 0;
  virtual void startInstall(const std::optional<std::string>& token) = 0;
  virtual void openDownloadInBrowser() = 0;
  // A mandatory update is on offer and not yet installed.
  virtual bool isMandatoryPending() = 0;
};

// What the updater tells the host, on the main thread; each callback holds
// its receiver weakly.
struct UpdateCallbacks {
  bool devMode = false;
  std::function<void(const Json& payload)> onStateChange;
  std::function<void()> onMandatoryRequired;
  std::function<void()> onRequestTerminate;
};

// How the host makes its lazy services.
struct HostServices {
  std::function<std::unique_ptr<ChatService>(platform::Platform&, const std::string& directory)> makeChat;
  std::function<std::shared_ptr<AssetService>(platform::Platform&, const std::string& directory)> makeAssets;
  std::function<std::unique_ptr<UpdateService>(platform::Platform&, UpdateCallbacks callbacks)> makeUpdater;
};

}  // namespace vobbin
