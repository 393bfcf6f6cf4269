// What the host needs of the services it makes on first use. Each is an
// interface so that the host's tests can stand in for them; the real ones
// wrap the chat client, the frame-pack store and the updater.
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

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual void check(const std::optional<std::string>& token, bool manual) = 0;
};

class PetDelegate;

// How the host makes its lazy services; tests replace them.
struct HostServices {
  std::function<std::unique_ptr<ChatService>(platform::Platform&, const std::string& directory)> makeChat;
  std::function<std::unique_ptr<AssetService>(platform::Platform&, const std::string& directory)> makeAssets;
  std::function<std::unique_ptr<UpdateService>(platform::Platform&, std::weak_ptr<PetDelegate>)> makeUpdater;

  // The real services.
  static HostServices standard();
};

}  // namespace vobbin
