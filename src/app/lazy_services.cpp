/*
 * Creates each host service at its first request and keeps it in a member, so later calls return
 * the same object; updaters are the exception and are made anew on every call. The factories get
 * the platform and the one data directory given at construction. The scheme handler comes out of
 * the asset store, so asking for the handler first creates the store too. No lock guards the
 * first-use checks, so calls must not overlap across threads.
 */
#include "app/lazy_services.h"

#include <algorithm>

namespace vobbin {

bool isSelfTestLaunch(const platform::ProcessInfo& process) {
  const auto& args = process.arguments();
  return std::find(args.begin(), args.end(), "--self-test") != args.end();
}

LazyServices::LazyServices(platform::Platform& platform, HostServices factories, std::string dataDirectory)
    : platform_(platform), factories_(std::move(factories)), dataDirectory_(std::move(dataDirectory)) {}

bool LazyServices::isSelfTestLaunch() const { return vobbin::isSelfTestLaunch(platform_.processInfo()); }

platform::Preferences& LazyServices::preferences() {
  if (!preferences_) {
    auto& provider = platform_.preferences();
    // Outside a self-test the variable is not read, so having it set cannot redirect a normal
    // launch.
    if (isSelfTestLaunch()) {
      auto domain = platform_.processInfo().environment("VOBBIN_TEST_DEFAULTS_DOMAIN");
      if (domain && !domain->empty()) preferences_ = provider.suite(*domain);
    }
    // Also reached in a self-test whose variable is unset or empty.
    if (!preferences_) preferences_ = provider.standard();
  }
  return *preferences_;
}

bool LazyServices::devModeEnabled() {
  // The optional separates "not decided yet" from a decided false, so a negative answer is kept
  // too.
  if (!devModeEnabled_) {
    bool enabled = false;
    auto plist = platform_.bundle().infoValue("VobbinDevMode");
    // A false or non-boolean plist value does not switch the mode off; it only passes the decision
    // to the environment, where "true" does not count as "1".
    if (plist && plist->is_boolean() && plist->get<bool>()) {
      enabled = true;
    } else {
      auto& process = platform_.processInfo();
      enabled = process.environment("VOBBIN_DEV_MODE") == std::optional<std::string>("1") ||
                process.environment("VOBBIN_DEV_CHAT_SETTINGS") == std::optional<std::string>("1");
    }
    devModeEnabled_ = enabled;
  }
  return *devModeEnabled_;
}

ChatService& LazyServices::chatClient() {
  if (!chatClient_) chatClient_ = factories_.makeChat(platform_, dataDirectory_);
  return *chatClient_;
}

const std::shared_ptr<AssetService>& LazyServices::assetStore() {
  if (!assetStore_) assetStore_ = factories_.makeAssets(platform_, dataDirectory_);
  return assetStore_;
}

std::shared_ptr<platform::URLSchemeHandler> LazyServices::assetSchemeHandler() {
  if (!assetSchemeHandler_) assetSchemeHandler_ = assetStore()->makeSchemeHandler();
  return assetSchemeHandler_;
}

std::unique_ptr<UpdateService> LazyServices::makeUpdater(UpdateCallbacks callbacks) {
  // Overwrites whatever value the caller put there.
  callbacks.devMode = devModeEnabled();
  return factories_.makeUpdater(platform_, dataDirectory_, std::move(callbacks));
}

}  // namespace vobbin
