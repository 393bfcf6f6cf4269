#include "standard_services.h"

#include "assets/asset_scheme_handler.h"
#include "assets/asset_store.h"
#include "chat/evolink_chat_client.h"
#include "net/curl_session.h"

namespace vobbin {

namespace {

class ChatClientService final : public ChatService {
 public:
  ChatClientService(platform::Platform& platform, const std::string& directory)
      : client_(std::make_shared<chat::EvoLinkChatClient>(
            directory, chat::EvoLinkChatServices{platform.dispatch().main(), platform.processInfo(), platform.bundle(),
                                                 platform.secretStore(), net::curlSessionFactory(), {}, {}, {}})) {}

  bool hasCloudSession() override { return client_->hasCloudSession(); }
  std::optional<std::string> cloudSessionToken() override {
    auto session = client_->loadCloudSession();
    if (!session) return std::nullopt;
    return session->token;
  }
  void reportCloudPresence(const std::string& day, int64_t seconds) override {
    client_->reportCloudPresence(day, seconds);
  }
  void syncCloudSchedule(int64_t wakeAtMs, int64_t sleepAtMs) override {
    client_->syncCloudSchedule(wakeAtMs, sleepAtMs);
  }
  void triggerCloudWakeAndSync(std::function<void(Json)> completion) override {
    client_->triggerCloudWakeAndSync(std::move(completion));
  }
  void flushLocalSleepQueue(std::optional<std::string> liveActivity, std::optional<std::string> phaseLabel,
                            std::function<void(bool)> completion) override {
    client_->flushLocalSleepQueue(std::move(liveActivity), std::move(phaseLabel), std::move(completion));
  }

 private:
  std::shared_ptr<chat::EvoLinkChatClient> client_;
};

class FramePackService final : public AssetService {
 public:
  FramePackService(platform::Platform& platform, std::shared_ptr<AssetStore> store)
      : platform_(platform), store_(std::move(store)) {}

  bool hasAllBundledFrames() override { return store_->hasAllBundledFrames(); }
  std::string detectedFrameExtension() override { return store_->detectedFrameExtension(); }
  void seedFromBundleIfNeeded() override { (void)store_->seedFromBundleIfNeeded(); }
  std::shared_ptr<platform::URLSchemeHandler> makeSchemeHandler() override {
    return AssetSchemeHandler::create(store_, platform_.dispatch().global(platform::QualityOfService::UserInitiated),
                                      platform_.dispatch().main());
  }

 private:
  platform::Platform& platform_;
  std::shared_ptr<AssetStore> store_;
};

// Stands in for the updater until it is connected: checks find nothing.
class NoUpdater final : public UpdateService {
 public:
  void check(const std::optional<std::string>&, bool) override {}
  Json statePayload() override { return Json::object(); }
  void startInstall(const std::optional<std::string>&) override {}
  void openDownloadInBrowser() override {}
  bool isMandatoryPending() override { return false; }
};

}  // namespace

HostServices standardServices() {
  HostServices services;
  services.makeChat = [](platform::Platform& platform, const std::string& directory) {
    return std::make_unique<ChatClientService>(platform, directory);
  };
  services.makeAssets = [](platform::Platform& platform, const std::string& directory) {
    return std::make_shared<FramePackService>(
        platform, std::make_shared<AssetStore>(directory, platform.bundle().resourcesPath()));
  };
  services.makeUpdater = [](platform::Platform&, UpdateCallbacks) { return std::make_unique<NoUpdater>(); };
  return services;
}

}  // namespace vobbin
