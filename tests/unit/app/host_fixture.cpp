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
  void syncCloudSchedule(int64_t, int64_t) override {}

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

 private:
  std::shared_ptr<ServiceLog> log_;
};

}  // namespace

HostTest::HostTest() {
  platform.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
  platform.bundleInfo.resources = "/opt/Vobbin.app/Contents/Resources";
}

void HostTest::makeDelegate(std::vector<std::string> extraArgs) {
  for (auto& arg : extraArgs) platform.process.args.push_back(std::move(arg));
  HostServices services;
  auto shared = log;
  services.makeChat = [shared](platform::Platform&, const std::string&) { return std::make_unique<RecordingChat>(shared); };
  services.makeAssets = [shared](platform::Platform&, const std::string&) {
    return std::make_unique<RecordingAssets>(shared);
  };
  services.makeUpdater = [shared](platform::Platform&, std::weak_ptr<PetDelegate>) {
    return std::make_unique<RecordingUpdater>(shared);
  };
  delegate = prepareApplication(platform, std::move(services));
}

void HostTest::launch(std::vector<std::string> extraArgs) {
  makeDelegate(std::move(extraArgs));
  platform.app.run();
}

platform::fake::FakeWebView& HostTest::pet() {
  return *std::dynamic_pointer_cast<platform::fake::FakeWebView>(delegate->browser);
}

std::string HostTest::pageUrl(const std::string& page) const {
  return fileUrlFromPath(*platform.bundleInfo.resources + "/" + page + ".html");
}

platform::fake::FakeWebView& HostTest::attachPage(PageKind page) {
  auto view = std::dynamic_pointer_cast<platform::fake::FakeWebView>(
      platform.makeWebView(delegate->configuration(), Rect{0, 0, 660, 620}));
  if (page == PageKind::Settings) {
    delegate->settingsBrowser = view;
    delegate->load(view, "settings");
  } else if (page == PageKind::Chat) {
    delegate->chatBrowser = view;
    delegate->load(view, "chat");
  } else {
    delegate->browser = view;
    delegate->load(view, "index");
  }
  return *view;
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
