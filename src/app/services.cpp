/*
 * Supplies inert services to the host: `standard()` fills a `HostServices` with factories, and
 * each service they make answers at once with a fixed value or does nothing. A caller can
 * therefore run its usual paths without a session, bundled frames or an update. The asset service
 * and its scheme handler keep references to the platform and its main queue, so both must outlive
 * them.
 */
#include "app/services.h"

namespace vobbin {

namespace {

// Stand-ins until the chat client, the frame-pack store and the updater are
// wired in: no cloud session, every frame from the data copy, no update.
class NoChat final : public ChatService {
 public:
  bool hasCloudSession() override { return false; }
  std::optional<std::string> cloudSessionToken() override { return std::nullopt; }
  void reportCloudPresence(const std::string&, int64_t) override {}
  void syncCloudSchedule(int64_t, int64_t) override {}
};

class NotFoundSchemeHandler final : public platform::URLSchemeHandler {
 public:
  explicit NotFoundSchemeHandler(platform::MainQueue& main) : main_(main) {}
  void startTask(std::shared_ptr<platform::URLSchemeTask> task) override {
    // The failure is posted rather than reported here, so it arrives after `startTask` has
    // returned. The lambda holds the shared pointer, which keeps the task alive until then.
    main_.post([task] { task->didFailWithError(-1100); });
  }
  void stopTask(const platform::URLSchemeTask&) override {}

 private:
  platform::MainQueue& main_;
};

class NoAssets final : public AssetService {
 public:
  explicit NoAssets(platform::Platform& platform) : platform_(platform) {}
  bool hasAllBundledFrames() override { return false; }
  std::string detectedFrameExtension() override { return ".png"; }
  void seedFromBundleIfNeeded() override {}
  std::shared_ptr<platform::URLSchemeHandler> makeSchemeHandler() override {
    return std::make_shared<NotFoundSchemeHandler>(platform_.dispatch().main());
  }

 private:
  platform::Platform& platform_;
};

class NoUpdater final : public UpdateService {
 public:
  void check(const std::optional<std::string>&, bool) override {}
};

}  // namespace

HostServices HostServices::standard() {
  HostServices services;
  services.makeChat = [](platform::Platform&, const std::string&) { return std::make_unique<NoChat>(); };
  services.makeAssets = [](platform::Platform& platform, const std::string&) {
    // The directory goes unused because nothing is read or stored.
    return std::make_unique<NoAssets>(platform);
  };
  services.makeUpdater = [](platform::Platform&, std::weak_ptr<PetDelegate>) { return std::make_unique<NoUpdater>(); };
  return services;
}

}  // namespace vobbin
