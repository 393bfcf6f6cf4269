/*
 * Connects the chat client, the frame-pack store and the updater to the service interfaces of the
 * host, through factories that build each service when the host calls them. The service classes
 * are thin adapters that forward to one object they hold by shared pointer. The factories for
 * assets and for the updater share one FrameStores, so for the same directory string both work on
 * the same AssetStore. The updater does not see the store or the platform as such: it gets lambdas
 * over them, bundled as its dependencies.
 */
#include "standard_services.h"

#include <map>
#include <mutex>
#include <set>

#include "assets/asset_scheme_handler.h"
#include "assets/asset_store.h"
#include "chat/evolink_chat_client.h"
#include "common/url.h"
#include "net/curl_session.h"
#include "platform/data_directory.h"
#include "platform/posix/posix_processes.h"
#include "updater/app_updater.h"
#include "updater/part_files.h"

namespace vobbin {

namespace {

// Forwards to one chat client and changes only what the host's interface shapes differently: a
// session is reduced to its token, a profile to two fields, and the result of a save to a plain
// status. Callbacks and strings taken by value are moved on, so they must not be read after the
// forwarding call.
class ChatClientService final : public ChatService {
 public:
  ChatClientService(platform::Platform& platform, const std::string& directory)
      : client_(std::make_shared<chat::EvoLinkChatClient>(
            directory, chat::EvoLinkChatServices{platform.dispatch().main(), platform.processInfo(), platform.bundle(),
                                                 platform.secretStore(), net::curlSessionFactory(), {}, {}, {}})) {}

  bool hasCloudSession() override { return client_->hasCloudSession(); }
  std::optional<std::string> cloudSessionToken() override {
    auto session = client_->loadCloudSession();
    // No session gives nullopt and not an empty token, so a caller can tell the two apart.
    if (!session) return std::nullopt;
    return session->token;
  }
  void reportCloudPresence(const std::string& day, int64_t seconds, std::function<void()> finished) override {
    client_->reportCloudPresence(day, seconds, std::move(finished));
  }
  void syncCloudSchedule(int64_t wakeAtMs, int64_t sleepAtMs) override {
    client_->syncCloudSchedule(wakeAtMs, sleepAtMs);
  }
  Json statusDictionary() override { return client_->statusDictionary(); }
  void syncCloudHistory(bool isSleeping, Completion completion) override {
    client_->syncCloudHistory(isSleeping, std::move(completion));
  }
  std::vector<Json> prepareLocalOpenChatHistory(bool isSleeping, int64_t nowMs) override {
    return client_->prepareLocalOpenChatHistory(isSleeping, nowMs);
  }
  ChatProfile loadUserProfile() override {
    auto profile = client_->loadUserProfile();
    // Built by position, so the order has to match the fields of ChatProfile.
    return ChatProfile{profile.nickname, profile.askedNickname};
  }

  // ---- The settings and chat pages' operations ----
  Status saveConfig(const Json& payload) override {
    auto saved = client_->saveConfig(payload);
    // Only the failure is passed on; whatever the client returns for a successful save is dropped,
    // because Status has no place for it.
    if (!saved) return saved.error();
    return Status::success();
  }
  Status clearApiKey() override { return client_->clearApiKey(); }
  void testConnection(std::optional<std::string> apiKey, std::optional<std::string> baseUrl,
                      std::optional<std::string> model, std::optional<bool> thinkingDisabled,
                      Completion completion) override {
    client_->testConnection(std::move(apiKey), std::move(baseUrl), std::move(model), thinkingDisabled,
                            std::move(completion));
  }
  void activateCloudAccount(const std::string& inviteCode, Completion completion) override {
    client_->activateCloudAccount(inviteCode, std::move(completion));
  }
  void sendChat(std::vector<HistoryEntry> history, std::string message, std::optional<std::string> liveActivity,
                std::optional<std::string> phaseLabel, bool awaitingNickname,
                std::optional<std::string> reminderContext, Completion completion) override {
    client_->sendChat(std::move(history), std::move(message), std::move(liveActivity), std::move(phaseLabel),
                      awaitingNickname, std::move(reminderContext), std::move(completion));
  }
  void sendSleepMessage(const std::string& message, int64_t wakeAtMs, int64_t sleepAtMs,
                        Completion completion) override {
    client_->sendSleepMessage(message, wakeAtMs, sleepAtMs, std::move(completion));
  }
  void clearLocalChatHistory() override { client_->clearLocalChatHistory(); }
  void clearCloudHistory() override { client_->clearCloudHistory(); }
  // The client's result is discarded on purpose of the cast: this interface returns nothing, so a
  // caller cannot learn whether the turn was stored.
  void appendLocalChatTurn(const std::string& userMessage, const std::string& assistantReply) override {
    (void)client_->appendLocalChatTurn(userMessage, assistantReply);
  }
  void markAskedNickname() override { client_->markAskedNickname(); }
  void markCloudAskedNickname() override { client_->markCloudAskedNickname(); }
  void triggerCloudWakeAndSync(std::function<void(Json)> completion) override {
    client_->triggerCloudWakeAndSync(std::move(completion));
  }
  void flushLocalSleepQueue(std::optional<std::string> liveActivity, std::optional<std::string> phaseLabel,
                            std::function<void(bool)> completion) override {
    client_->flushLocalSleepQueue(std::move(liveActivity), std::move(phaseLabel), std::move(completion));
  }

 private:
  // Set by the constructor and not replaced afterwards, which is why the methods use it without a
  // null check.
  std::shared_ptr<chat::EvoLinkChatClient> client_;
};

// Offers the host the frame-pack operations of a store that the updater may hold as well. It keeps
// the platform by reference, so the platform has to outlive it, and asks it for queues only when a
// scheme handler is made.
class FramePackService final : public AssetService {
 public:
  FramePackService(platform::Platform& platform, std::shared_ptr<AssetStore> store)
      : platform_(platform), store_(std::move(store)) {}

  bool hasAllBundledFrames() override { return store_->hasAllBundledFrames(); }
  std::string detectedFrameExtension() override { return store_->detectedFrameExtension(); }
  // The result is dropped here, whereas the updater receives the same operation together with its
  // result through framePacks.
  void seedFromBundleIfNeeded() override { (void)store_->seedFromBundleIfNeeded(); }
  std::shared_ptr<platform::URLSchemeHandler> makeSchemeHandler() override {
    // The handler is given the shared store and not this service, along with a global queue at
    // user-initiated quality and the main queue.
    return AssetSchemeHandler::create(store_, platform_.dispatch().global(platform::QualityOfService::UserInitiated),
                                      platform_.dispatch().main());
  }

 private:
  platform::Platform& platform_;
  std::shared_ptr<AssetStore> store_;
};

// Holds the updater by shared pointer because the updater also hands out references to itself: a
// step posted to the main queue keeps it alive until it has run. Dropping this service therefore
// need not destroy the updater at once.
class UpdaterService final : public UpdateService {
 public:
  explicit UpdaterService(std::shared_ptr<updater::AppUpdater> updater) : updater_(std::move(updater)) {}
  void check(const std::optional<std::string>& token, bool manual) override { updater_->check(token, manual); }
  Json statePayload() override { return updater_->statePayload(); }
  void startInstall(const std::optional<std::string>& token) override { updater_->startInstall(token); }
  void openDownloadInBrowser() override { updater_->openDownloadInBrowser(); }
  bool isMandatoryPending() override { return updater_->isMandatoryPending(); }

 private:
  std::shared_ptr<updater::AppUpdater> updater_;
};

// The one frame-pack store of a data directory: the host's pages and the
// updater share it.
class FrameStores {
 public:
  // Returns the store for a directory and makes it on first use. The key is the string exactly as
  // given, so two spellings of one path, such as with and without a trailing slash, give two
  // stores.
  std::shared_ptr<AssetStore> store(platform::Platform& platform, const std::string& directory) {
    // Held across lookup and creation, so two threads asking for a new directory at the same time
    // still get one store.
    std::lock_guard lock(mutex_);
    // operator[] adds an empty pointer for an unknown directory, and the reference lets the next
    // line fill that same slot. Were the creation to throw, the slot would stay empty and the next
    // call would try again.
    auto& slot = stores_[directory];
    if (!slot) slot = std::make_shared<AssetStore>(directory, platform.bundle().resourcesPath());
    return slot;
  }

 private:
  std::mutex mutex_;
  // Entries are not removed, so a store lives at least as long as this map.
  std::map<std::string, std::shared_ptr<AssetStore>> stores_;
};

constexpr const char* kPackageDownloadHost = "download.vobbin.app";

// An address that cannot be parsed gives an empty string, which makeAppUpdater takes to mean that
// there is no host to add.
std::string hostOf(const std::string& url) {
  auto parsed = parseUrl(url);
  return parsed ? parsed->host : std::string();
}

// Fills in the updater's dependencies and wraps the result for the host. Bundle, process info and
// platform are captured by reference and must outlive the updater; the store is captured as a
// shared pointer, so the updater keeps it alive by itself. The callbacks are moved in one by one,
// which leaves the parameter unusable afterwards.
std::unique_ptr<UpdateService> makeAppUpdater(platform::Platform& platform, std::shared_ptr<AssetStore> assets,
                                              UpdateCallbacks callbacks) {
  auto& process = platform.processInfo();
  auto& bundle = platform.bundle();
  // Used twice below: its host joins the allowed download hosts, and the whole address becomes the
  // updater's base.
  const std::string cloudBaseURL = chat::EvoLinkDeployment::resolve(bundle, process).cloudBaseURL;
  // Packages come from the cloud service's host (its installer redirect) or the download host.
  updater::UpdaterSettings settings;
  settings.allowedDownloadHosts = {kPackageDownloadHost};
  // The second clause keeps an empty host out of the allowed set.
  if (auto host = hostOf(cloudBaseURL); !host.empty()) settings.allowedDownloadHosts.insert(host);
  // The platform outlives the updater, which lives in the host.
  updater::AppUpdaterDependencies deps{
      .dispatch = platform.dispatch(),
      .sessionFactory = net::curlSessionFactory(),
      .infoValue = [&bundle](const std::string& key) { return bundle.infoValue(key); },
      .environment = [&process](const std::string& name) { return process.environment(name); },
      .arguments = process.arguments(),
      .installedAssetsVersion = [assets] { return assets->installedAssetsVersion(); },
      .cloudBaseURL = cloudBaseURL,
      .openURL = [&platform](const std::string& url) { platform.application().openURL(url); },
      .workingFolder = updater::defaultWorkingFolder(process.environment("XDG_CACHE_HOME"), process.homeDirectory(),
                                                     platform::dataDirectoryName(bundle)),
      .bundlePath = bundle.bundlePath(),
      .processes = std::make_shared<platform::PosixProcesses>(),
      .framePacks = {.hasAllBundledFrames = [assets] { return assets->hasAllBundledFrames(); },
                     .seedFromBundleIfNeeded = [assets] { return assets->seedFromBundleIfNeeded(); },
                     .hasAllExternalFrames = [assets] { return assets->hasAllExternalFrames(); },
                     .hydrateBundleFrames =
                         [assets](const std::string& resources) { return assets->hydrateBundleFrames(resources); }},
      .locationProbe = std::nullopt,
      .uptime = {},
      .devMode = callbacks.devMode,
      .onStateChange = std::move(callbacks.onStateChange),
      .onMandatoryRequired = std::move(callbacks.onMandatoryRequired),
      .onRequestTerminate = std::move(callbacks.onRequestTerminate),
      .settings = std::move(settings),
  };
  return std::make_unique<UpdaterService>(updater::AppUpdater::create(std::move(deps)));
}

}  // namespace

// Only builds the factories; no service or store exists until the host calls one. The FrameStores
// outlives this function because two of the lambdas hold it by shared pointer, and it goes away
// with the last copy of them.
HostServices standardServices() {
  HostServices services;
  auto stores = std::make_shared<FrameStores>();
  services.makeChat = [](platform::Platform& platform, const std::string& directory) {
    return std::make_unique<ChatClientService>(platform, directory);
  };
  services.makeAssets = [stores](platform::Platform& platform, const std::string& directory) {
    return std::make_shared<FramePackService>(platform, stores->store(platform, directory));
  };
  // The order of the calls does not matter: whichever of makeAssets and makeUpdater first names a
  // directory creates the store, and the other gets that same one.
  services.makeUpdater = [stores](platform::Platform& platform, const std::string& directory,
                                  UpdateCallbacks callbacks) {
    return makeAppUpdater(platform, stores->store(platform, directory), std::move(callbacks));
  };
  return services;
}

}  // namespace vobbin
