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

  // ---- The settings and chat pages' operations ----
  Json statusDictionary() override { return client_->statusDictionary(); }
  Status saveConfig(const Json& payload) override {
    auto saved = client_->saveConfig(payload);
    if (!saved) return saved.error();
    return Status::success();
  }
  Status clearApiKey() override { return client_->clearApiKey(); }
  void testConnection(std::optional<std::string> apiKey, std::optional<std::string> baseUrl,
                      std::optional<std::string> model, std::optional<bool> thinkingDisabled,
                      ResultHandler completion) override {
    client_->testConnection(std::move(apiKey), std::move(baseUrl), std::move(model), thinkingDisabled,
                            std::move(completion));
  }
  void activateCloudAccount(const std::string& inviteCode, ResultHandler completion) override {
    client_->activateCloudAccount(inviteCode, std::move(completion));
  }
  void sendChat(std::vector<HistoryEntry> history, std::string message, std::optional<std::string> liveActivity,
                std::optional<std::string> phaseLabel, bool awaitingNickname,
                std::optional<std::string> reminderContext, ResultHandler completion) override {
    client_->sendChat(std::move(history), std::move(message), std::move(liveActivity), std::move(phaseLabel),
                      awaitingNickname, std::move(reminderContext), std::move(completion));
  }
  void sendSleepMessage(const std::string& message, int64_t wakeAtMs, int64_t sleepAtMs,
                        ResultHandler completion) override {
    client_->sendSleepMessage(message, wakeAtMs, sleepAtMs, std::move(completion));
  }
  void clearLocalChatHistory() override { client_->clearLocalChatHistory(); }
  void clearCloudHistory() override { client_->clearCloudHistory(); }
  void appendLocalChatTurn(const std::string& userMessage, const std::string& assistantReply) override {
    (void)client_->appendLocalChatTurn(userMessage, assistantReply);
  }
  void markAskedNickname() override { client_->markAskedNickname(); }
  void markCloudAskedNickname() override { client_->markCloudAskedNickname(); }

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
