#include "app/pet_delegate.h"

#include <algorithm>
#include <random>

namespace vobbin {

PetDelegate::PetDelegate(platform::Platform& platform, HostServices services)
    : store(platform.processInfo(), platform.bundle()), platform_(platform), services_(std::move(services)) {}

PetDelegate::~PetDelegate() = default;

bool PetDelegate::isSelfTestLaunch() const {
  const auto& args = platform_.processInfo().arguments();
  return std::find(args.begin(), args.end(), "--self-test") != args.end();
}

platform::Preferences& PetDelegate::preferences() {
  if (!preferences_) {
    auto& provider = platform_.preferences();
    if (isSelfTestLaunch()) {
      auto domain = platform_.processInfo().environment("VOBBIN_TEST_DEFAULTS_DOMAIN");
      if (domain && !domain->empty()) preferences_ = provider.suite(*domain);
    }
    if (!preferences_) preferences_ = provider.standard();
  }
  return *preferences_;
}

bool PetDelegate::devModeEnabled() {
  if (!devModeEnabled_) {
    bool enabled = false;
    auto plist = platform_.bundle().infoValue("VobbinDevMode");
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

ChatService& PetDelegate::chatClient() {
  if (!chatClient_) chatClient_ = services_.makeChat(platform_, store.directory());
  return *chatClient_;
}

AssetService& PetDelegate::assetStore() {
  if (!assetStore_) assetStore_ = services_.makeAssets(platform_, store.directory());
  return *assetStore_;
}

std::shared_ptr<platform::URLSchemeHandler> PetDelegate::assetSchemeHandler() {
  if (!assetSchemeHandler_) assetSchemeHandler_ = assetStore().makeSchemeHandler();
  return assetSchemeHandler_;
}

UpdateService& PetDelegate::updater() {
  if (!updater_) updater_ = services_.makeUpdater(platform_, weak_from_this());
  return *updater_;
}

RoamPlanner& PetDelegate::roamPlanner() {
  if (!roamPlanner_) {
    std::weak_ptr<PetDelegate> weak = weak_from_this();
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    roamPlanner_ = std::make_unique<RoamPlanner>([weak, engine]() -> double {
      if (auto self = weak.lock(); self && !self->testRoamChoices.empty()) {
        double value = self->testRoamChoices.front();
        self->testRoamChoices.erase(self->testRoamChoices.begin());
        return value;
      }
      return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    });
  }
  return *roamPlanner_;
}

std::shared_ptr<PetDelegate> prepareApplication(platform::Platform& platform, HostServices services) {
  auto& application = platform.application();
  auto delegate = std::make_shared<PetDelegate>(platform, std::move(services));
  application.setDelegate(delegate.get());
  bool showDockIcon = true;
  if (delegate->isSelfTestLaunch()) {
    showDockIcon = false;
  } else if (auto value = platform.bundle().infoValue("VobbinShowDockIcon"); value && value->is_boolean()) {
    showDockIcon = value->get<bool>();
  }
  application.setActivationPolicy(showDockIcon ? platform::ActivationPolicy::Regular
                                               : platform::ActivationPolicy::Accessory);
  return delegate;
}

int runApplication(platform::Platform& platform) {
  auto delegate = prepareApplication(platform);
  platform.application().run();
  platform.application().setDelegate(nullptr);
  return 0;
}

}  // namespace vobbin
