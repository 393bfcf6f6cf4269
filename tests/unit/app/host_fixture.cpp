#include "unit/app/host_fixture.h"

#include "common/url.h"

namespace vobbin::test {

namespace {

class RecordingChat final : public ChatService {
 public:
  explicit RecordingChat(std::shared_ptr<ServiceLog> log) : log_(std::move(log)) {}
  bool hasCloudSession() override { return log_->cloudSession; }
  std::optional<std::string> cloudSessionToken() override { return log_->token; }
  void reportCloudPresence(const std::string& day, int64_t seconds) override {
    log_->presenceReports.emplace_back(day, seconds);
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

 private:
  std::shared_ptr<ServiceLog> log_;
};

class RecordingAssets final : public AssetService {
 public:
  explicit RecordingAssets(std::shared_ptr<ServiceLog> log) : log_(std::move(log)) {}
  bool hasAllBundledFrames() override { return log_->allBundled; }
  std::string detectedFrameExtension() override { return ".png"; }
  void seedFromBundleIfNeeded() override { ++log_->seedings; }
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
  Json statePayload() override { return Json::object(); }
  void startInstall(const std::optional<std::string>&) override {}
  void openDownloadInBrowser() override {}
  bool isMandatoryPending() override { return false; }

 private:
  std::shared_ptr<ServiceLog> log_;
};

}  // namespace

HostServices recordingServices(std::shared_ptr<ServiceLog> log) {
  HostServices services;
  services.makeChat = [log](platform::Platform&, const std::string&) { return std::make_unique<RecordingChat>(log); };
  services.makeAssets = [log](platform::Platform&, const std::string&) {
    return std::make_shared<RecordingAssets>(log);
  };
  services.makeUpdater = [log](platform::Platform&, UpdateCallbacks) { return std::make_unique<RecordingUpdater>(log); };
  return services;
}

HostTest::HostTest() {
  platform.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
  platform.bundleInfo.resources = "/opt/Vobbin.app/Contents/Resources";
}

void HostTest::makeDelegate(std::vector<std::string> extraArgs) {
  for (auto& arg : extraArgs) platform.process.args.push_back(std::move(arg));
  delegate = prepareApplication(platform, recordingServices(log));
}

void HostTest::launch(std::vector<std::string> extraArgs) {
  makeDelegate(std::move(extraArgs));
  platform.app.run();
}

platform::fake::FakeWebView& HostTest::pet() {
  return dynamic_cast<platform::fake::FakeWebView&>(*delegate->petPage().view());
}

platform::fake::FakeWindow& HostTest::panel() {
  return dynamic_cast<platform::fake::FakeWindow&>(delegate->petPanel().panel());
}

std::string HostTest::pageUrl(const std::string& page) const {
  return fileUrlFromPath(*platform.bundleInfo.resources + "/" + page + ".html");
}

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
  for (const auto& message : view.received(channel)) types.push_back(message.value("type", ""));
  return types;
}

}  // namespace vobbin::test
