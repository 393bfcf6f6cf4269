// The host's lazy services: each made on first use and then kept for the
// process's life.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/services.h"
#include "platform/platform.h"

namespace vobbin {

// The process arguments hold the exact argument "--self-test".
bool isSelfTestLaunch(const platform::ProcessInfo& process);

class LazyServices {
 public:
  // `dataDirectory` is the companion-state store's.
  LazyServices(platform::Platform& platform, HostServices factories, std::string dataDirectory);

  bool isSelfTestLaunch() const;
  // Under "--self-test" the suite VOBBIN_TEST_DEFAULTS_DOMAIN names, else the standard defaults.
  platform::Preferences& preferences();
  // Decided once: VobbinDevMode true in Info.plist, else VOBBIN_DEV_MODE or VOBBIN_DEV_CHAT_SETTINGS "1".
  bool devModeEnabled();
  ChatService& chatClient();
  // Shared: the launch hands it to the seeding task.
  const std::shared_ptr<AssetService>& assetStore();
  std::shared_ptr<platform::URLSchemeHandler> assetSchemeHandler();
  // A new updater with these callbacks (developer mode filled in); the
  // settings window makes the one the host has, on first use.
  std::unique_ptr<UpdateService> makeUpdater(UpdateCallbacks callbacks);

 private:
  platform::Platform& platform_;
  HostServices factories_;
  std::string dataDirectory_;
  std::shared_ptr<platform::Preferences> preferences_;
  std::optional<bool> devModeEnabled_;
  std::unique_ptr<ChatService> chatClient_;
  std::shared_ptr<AssetService> assetStore_;
  std::shared_ptr<platform::URLSchemeHandler> assetSchemeHandler_;
};

}  // namespace vobbin
