/*
 * Replaces the pet host's chat, asset and update services with recorders and runs the host on a
 * fake platform. recordingServices hands out factories that capture one ServiceLog, so the
 * services the host makes and the test look at the same object. Values flow both ways through it:
 * a test sets answers such as chatStatus beforehand, and the recorders append calls and the
 * completions they were given. No asynchronous call finishes on its own; the test must run the
 * stored completion. Call makeDelegate or launch before pet, panel or attachPage, which
 * dereference the delegate.
 */
#include "unit/app/host_fixture.h"

#include "common/url.h"

namespace vobbin::test {

namespace {

// Holds no state besides the shared log. Queries read the log at the time of the call, so a test
// can change an answer between two calls of the host.
class RecordingChat final : public ChatService {
 public:
  explicit RecordingChat(std::shared_ptr<ServiceLog> log) : log_(std::move(log)) {}
  bool hasCloudSession() override { return log_->cloudSession; }
  std::optional<std::string> cloudSessionToken() override { return log_->token; }
  void reportCloudPresence(const std::string& day, int64_t seconds, std::function<void()> finished) override {
    log_->presenceReports.emplace_back(day, seconds);
    // Kept instead of run, so a test decides when a report finishes, or that it never does.
    // answerPresence runs the stored ones.
    log_->presenceAnswers.push_back(std::move(finished));
  }
  void syncCloudSchedule(int64_t wakeAtMs, int64_t sleepAtMs) override {
    log_->scheduleSyncs.emplace_back(wakeAtMs, sleepAtMs);
  }
  void triggerCloudWakeAndSync(std::function<void(Json)> completion) override {
    log_->wakeCalls.push_back(std::move(completion));
  }
  void flushLocalSleepQueue(std::optional<std::string> liveActivity, std::optional<std::string> phaseLabel,
                            std::function<void(bool)> completion) override {
    log_->flushCalls.push_back({std::move(liveActivity), std::move(phaseLabel), std::move(completion)});
  }
  Json statusDictionary() override { return log_->chatStatus; }
  void syncCloudHistory(bool isSleeping, Completion completion) override {
    log_->cloudHistoryRequests.emplace_back(isSleeping, std::move(completion));
  }
  std::vector<Json> prepareLocalOpenChatHistory(bool isSleeping, int64_t nowMs) override {
    log_->localHistoryReads.emplace_back(isSleeping, nowMs);
    return log_->localHistory;
  }
  ChatProfile loadUserProfile() override { return log_->profile; }

  Status saveConfig(const Json& payload) override {
    // Recorded before the failure is looked at, so chatCalls also shows the attempts that failed.
    log_->chatCalls.emplace_back("saveConfig", payload);
    if (log_->saveFailure) return *log_->saveFailure;
    return Status::success();
  }
  Status clearApiKey() override {
    // A null Json stands for an operation without arguments.
    log_->chatCalls.emplace_back("clearApiKey", Json());
    if (log_->clearFailure) return *log_->clearFailure;
    return Status::success();
  }
  void testConnection(std::optional<std::string> apiKey, std::optional<std::string> baseUrl,
                      std::optional<std::string> model, std::optional<bool> thinkingDisabled,
                      Completion completion) override {
    // An absent optional leaves its key out, so a test can tell a value that was not passed from
    // one passed as an empty string or false.
    Json arguments = Json::object();
    if (apiKey) arguments["apiKey"] = *apiKey;
    if (baseUrl) arguments["baseUrl"] = *baseUrl;
    if (model) arguments["model"] = *model;
    if (thinkingDisabled) arguments["thinkingDisabled"] = *thinkingDisabled;
    wait("testConnection", std::move(arguments), std::move(completion));
  }
  void activateCloudAccount(const std::string& inviteCode, Completion completion) override {
    wait("activateCloudAccount", Json{{"code", inviteCode}}, std::move(completion));
  }
  void sendChat(std::vector<HistoryEntry> history, std::string message, std::optional<std::string> liveActivity,
                std::optional<std::string> phaseLabel, bool awaitingNickname,
                std::optional<std::string> reminderContext, Completion completion) override {
    Json arguments = {{"history", history}, {"message", message}, {"awaitingNickname", awaitingNickname}};
    if (liveActivity) arguments["liveActivity"] = *liveActivity;
    if (phaseLabel) arguments["phaseLabel"] = *phaseLabel;
    if (reminderContext) arguments["reminderContext"] = *reminderContext;
    wait("sendChat", std::move(arguments), std::move(completion));
  }
  void sendSleepMessage(const std::string& message, int64_t wakeAtMs, int64_t sleepAtMs,
                        Completion completion) override {
    wait("sendSleepMessage", Json{{"message", message}, {"wakeAtMs", wakeAtMs}, {"sleepAtMs", sleepAtMs}},
         std::move(completion));
  }
  void clearLocalChatHistory() override { log_->chatCalls.emplace_back("clearLocalChatHistory", Json()); }
  void clearCloudHistory() override { log_->chatCalls.emplace_back("clearCloudHistory", Json()); }
  void appendLocalChatTurn(const std::string& userMessage, const std::string& assistantReply) override {
    // Two plain strings make a JSON array, [userMessage, assistantReply], not an object.
    log_->chatCalls.emplace_back("appendLocalChatTurn", Json{userMessage, assistantReply});
  }
  void markAskedNickname() override { log_->chatCalls.emplace_back("markAskedNickname", Json()); }
  void markCloudAskedNickname() override { log_->chatCalls.emplace_back("markCloudAskedNickname", Json()); }

 private:
  // Queues an asynchronous operation under its name until ServiceLog::answer finds it. The name is
  // what tests search by, so it must match theirs exactly.
  void wait(std::string operation, Json arguments, Completion completion) {
    log_->pending.push_back({std::move(operation), std::move(arguments), std::move(completion)});
  }

  std::shared_ptr<ServiceLog> log_;
};

class RecordingAssets final : public AssetService {
 public:
  explicit RecordingAssets(std::shared_ptr<ServiceLog> log) : log_(std::move(log)) {}
  bool hasAllBundledFrames() override { return log_->allBundled; }
  std::string detectedFrameExtension() override { return ".png"; }
  void seedFromBundleIfNeeded() override { ++log_->seedings; }
  // Null means that this recorder offers no handler for the custom scheme.
  std::shared_ptr<platform::URLSchemeHandler> makeSchemeHandler() override { return nullptr; }

 private:
  std::shared_ptr<ServiceLog> log_;
};

class RecordingUpdater final : public UpdateService {
 public:
  explicit RecordingUpdater(std::shared_ptr<ServiceLog> log) : log_(std::move(log)) {}
  void check(const std::optional<std::string>& token, bool manual) override {
    log_->updateChecks.emplace_back(token, manual);
  }
  Json statePayload() override { return log_->updateState; }
  void startInstall(const std::optional<std::string>& token) override { log_->installs.push_back(token); }
  void openDownloadInBrowser() override { ++log_->browserOpens; }
  bool isMandatoryPending() override { return false; }

 private:
  std::shared_ptr<ServiceLog> log_;
};

}  // namespace

// Takes the call out of the queue before running its completion. The completion may start another
// operation, and that push_back into pending would invalidate the iterator. With sendChat,
// testConnection, sendChat waiting, answering "sendChat" serves the first and leaves
// testConnection, sendChat.
bool ServiceLog::answer(const std::string& operation, const Json& result) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->operation != operation) continue;
    auto completion = std::move(it->completion);
    pending.erase(it);
    completion(result);
    return true;
  }
  return false;
}

// Copies the arguments and leaves the calls queued, so looking does not use up what answer needs.
std::vector<Json> ServiceLog::waiting(const std::string& operation) const {
  std::vector<Json> out;
  for (const auto& call : pending) {
    if (call.operation == operation) out.push_back(call.arguments);
  }
  return out;
}

std::vector<std::string> ServiceLog::chatCallNames() const {
  std::vector<std::string> names;
  for (const auto& call : chatCalls) names.push_back(call.first);
  return names;
}

// Each factory captures the shared_ptr by value, which keeps the log alive as long as the
// factories or a service made by them exist. The platform and string parameters are ignored.
HostServices recordingServices(std::shared_ptr<ServiceLog> log) {
  HostServices services;
  services.makeChat = [log](platform::Platform&, const std::string&) { return std::make_unique<RecordingChat>(log); };
  services.makeAssets = [log](platform::Platform&, const std::string&) {
    return std::make_shared<RecordingAssets>(log);
  };
  services.makeUpdater = [log](platform::Platform&, const std::string&, UpdateCallbacks callbacks) {
    // The updater itself never calls these. They go to the log so that a test can call them in its
    // place.
    log->updateCallbacks = std::move(callbacks);
    return std::make_unique<RecordingUpdater>(log);
  };
  return services;
}

// Runs before each test body, ahead of any delegate, so the host finds the temporary data
// directory and the resources path when it is made. pageUrl builds on the same path.
HostTest::HostTest() {
  platform.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
  platform.bundleInfo.resources = "/opt/Vobbin.app/Contents/Resources";
}

void HostTest::makeDelegate(std::vector<std::string> extraArgs) {
  // The arguments must be in place before prepareApplication, which receives the platform they are
  // stored in. They are appended, so what a test put there earlier stays.
  for (auto& arg : extraArgs) platform.process.args.push_back(std::move(arg));
  delegate = prepareApplication(platform, recordingServices(log));
}

void HostTest::launch(std::vector<std::string> extraArgs) {
  makeDelegate(std::move(extraArgs));
  platform.app.run();
}

platform::fake::FakeWebView& HostTest::pet() {
  // The cast to a reference throws std::bad_cast when the view is not the fake one, so a wrong
  // setup fails here instead of returning null.
  return dynamic_cast<platform::fake::FakeWebView&>(*delegate->petPage().view());
}

platform::fake::FakeWindow& HostTest::panel() {
  return dynamic_cast<platform::fake::FakeWindow&>(delegate->petPanel().panel());
}

std::string HostTest::pageUrl(const std::string& page) const {
  return fileUrlFromPath(*platform.bundleInfo.resources + "/" + page + ".html");
}

// Makes the page first and reads its bridge afterwards. Any kind other than Settings takes the
// chat branch.
platform::fake::FakeWebView& HostTest::attachPage(PageKind page) {
  std::shared_ptr<PageBridge> bridge;
  if (page == PageKind::Settings) {
    delegate->settings().makePage();
    bridge = delegate->settings().bridge();
  } else {
    delegate->chat().makePage();
    bridge = delegate->chat().bridge();
  }
  return dynamic_cast<platform::fake::FakeWebView&>(*bridge->view());
}

std::vector<Json> HostTest::sent(platform::fake::FakeWebView& view, const std::string& channel) const {
  return view.received(channel);
}

std::vector<std::string> HostTest::sentTypes(platform::fake::FakeWebView& view, const std::string& channel) const {
  std::vector<std::string> types;
  // A message without a type yields an empty string, so the list keeps one entry per message and
  // positions match those in sent.
  for (const auto& message : view.received(channel)) types.push_back(message.value("type", ""));
  return types;
}

}  // namespace vobbin::test
