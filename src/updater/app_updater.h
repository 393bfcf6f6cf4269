// The self-update controller: the update check (update_check.cpp), the
// developer manifest (dev_manifest.cpp), the download start and its part
// files (download_start.cpp), the ranged transfer (ranged_transfer.cpp) and
// the package digest (package_digest.cpp), the two installers
// (package_install.cpp) and the apply-update script (apply_update.cpp).
//
// Threads: the visible state (status, texts, progress, the update on offer)
// belongs to the main thread and every public operation is called there.
// The transfer bookkeeping belongs to the updater's serial io queue; the
// session workers only copy what they receive onto that queue. The io queue
// changes the visible state only through work posted to the main queue, and
// each thread keeps its own copy of the package URL, so no member is touched
// from two threads. Hashing and installing run on the user-initiated global
// queue (the install queue), which reads only the dependencies and posts
// every state change to the main queue.
//
// Made with create(): queued work holds the updater weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "net/http_session.h"
#include "platform/dispatch.h"
#include "platform/processes.h"
#include "updater/install_rules.h"
#include "updater/part_files.h"
#include "updater/update_records.h"
#include "updater/url_rules.h"

namespace vobbin::updater {

// Timeouts, delays and deployment values; tests shorten them.
struct UpdaterSettings {
  // The check session: update check, developer manifest, installer endpoint.
  double checkRequestTimeout = 25;
  double checkResourceTimeout = 35;
  double installerRequestTimeout = 30;
  // The download session: package bytes.
  double downloadRequestTimeout = 60;
  double downloadResourceTimeout = 7200;
  // Installer endpoint retry n waits n times this.
  double installerRetryStep = 1.5;
  // Resume after a request that wrote little: failures times the step, at most the cap.
  double failureDelayStep = 1.5;
  double failureDelayCap = 10;
  // Resume after a request that wrote at least 256 KiB.
  double progressResumeDelay = 1.2;
  // Least uptime between two progress reports.
  double progressInterval = 0.15;
  // https hosts packages may come from: the cloud API host and the download host.
  std::set<std::string> allowedDownloadHosts{"cloud.vobbin.app", "download.vobbin.app"};
  // The product web site, opened when no package URL may be shown.
  std::string fallbackPortalURL = "https://vobbin.app";
  // Redirect hops one package request follows.
  int maxDownloadRedirects = 5;
  // Largest check or manifest answer read.
  size_t answerBodyCap = 1u << 20;
  // Largest refusal body of the installer endpoint read for its error text.
  size_t refusalBodyCap = 64u << 10;
  // Received package bytes not yet written; the session's worker waits above it.
  size_t maxUnwrittenBytes = 8u << 20;
  // The apply-update script checks this often, this many seconds apart,
  // whether the program has ended, then kills it (about 20 s in all).
  int exitChecks = 80;
  double exitCheckInterval = 0.25;
  // Output of one tool run kept per stream.
  size_t toolOutputCap = 1u << 20;
};

// The frame-pack store's operations a code-only install uses; any thread
// (the store takes its own lock).
struct FramePackOps {
  std::function<bool()> hasAllBundledFrames;
  std::function<bool()> seedFromBundleIfNeeded;
  std::function<bool()> hasAllExternalFrames;
  // Puts the packs into an unpacked bundle's Contents/Resources; true when complete.
  std::function<bool(const std::string& resources)> hydrateBundleFrames;
};

struct AppUpdaterDependencies {
  platform::Dispatch& dispatch;
  // Makes the two sessions, each on first use.
  net::HttpSessionFactory sessionFactory;
  // Info.plist values (CFBundleShortVersionString, VobbinDevManifestURL); any thread.
  std::function<std::optional<Json>(const std::string& key)> infoValue;
  // One environment variable; nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::vector<std::string> arguments;
  // The installed frame-pack version; main thread (it may seed the packs).
  std::function<std::optional<std::string>()> installedAssetsVersion;
  // The built-in cloud service base, without a trailing "/".
  std::string cloudBaseURL;
  // Opens a URL (a package, the web site, a local folder) for the user; main thread.
  std::function<void(const std::string& url)> openURL;
  // The private folder for part files and packages (defaultWorkingFolder);
  // installation unpacks and writes its script there too.
  std::string workingFolder;
  // The running bundle (Vobbin.app): the folder an install replaces, whose
  // Contents/Helpers tools and trusted keys installation uses.
  std::string bundlePath;
  // Runs the tools and starts the apply-update script; install queue.
  std::shared_ptr<platform::Processes> processes;
  FramePackOps framePacks;
  // The location tests of the running bundle; empty: the real ones.
  std::optional<LocationProbe> locationProbe;
  // Monotonic seconds; any thread. Empty: the main queue's uptime.
  std::function<double()> uptime;
  bool devMode = false;
  // Main thread.
  std::function<void(const Json& state)> onStateChange;
  std::function<void()> onMandatoryRequired;
  std::function<void()> onRequestTerminate;
  UpdaterSettings settings = {};
};

// Start and total of a Content-Range header.
struct ContentRange {
  int64_t start = 0;
  std::optional<int64_t> total;
  bool operator==(const ContentRange&) const = default;
};

class AppUpdater : public std::enable_shared_from_this<AppUpdater> {
  struct Token {};

 public:
  static std::shared_ptr<AppUpdater> create(AppUpdaterDependencies deps);
  AppUpdater(Token, AppUpdaterDependencies deps);
  ~AppUpdater();
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // The update check (the developer manifest in developer mode when one is set).
  void check(const std::optional<std::string>& token, bool manual);
  // Starts or resumes the download of the update on offer.
  void startInstall(const std::optional<std::string>& token);
  // Opens a package URL, else the product web site, in the user's browser.
  void openDownloadInBrowser();
  // Makes `info` the update on offer.
  void applyAvailableUpdate(const UpdateInfo& info);

  // The 15-key update state for the settings page.
  Json statePayload() const;
  // Hands the state to onStateChange.
  void emitState();
  bool isMandatoryPending() const;
  // CFBundleShortVersionString trimmed; "2.4.8" when it is missing or not text.
  std::string currentVersion() const;
  bool isAllowedDownloadURL(std::string_view url) const { return hostRule_->allows(url); }
  // VOBBIN_UPDATE_API_BASE at a loopback host, in developer mode or a self-test.
  std::optional<std::string> customLocalApiBase() const;
  // The developer manifest to read instead of the cloud check, in developer mode.
  std::optional<std::string> devDirectManifestURL() const;

  // The user's wording of a transport error.
  static std::string friendlyNetworkError(const Error& error);
  static std::string friendlyNetworkError(const net::TransportError& error);
  static std::optional<ContentRange> parseContentRange(const std::optional<std::string>& header);
  // Lower-case hex SHA-256 of a file, read in 1 MiB pieces.
  static Result<std::string> sha256Hex(const std::string& path);

 private:
  friend class AppUpdaterTestAccess;
  struct Transfer;
  struct EndpointCall;
  struct RetryWork;

  // The transfer bookkeeping; io queue only.
  struct IoState {
    std::shared_ptr<Transfer> activeTransfer;    // the one package request in flight
    std::shared_ptr<Transfer> activeEndpoint;    // the installer endpoint request in flight
    PartFile activeFile;
    std::optional<std::string> activePartPath;
    std::optional<std::string> activeMetaPath;
    std::optional<UpdateInfo> activeInfo;
    std::optional<std::string> activeToken;
    std::optional<std::string> resolvedDownloadURL;
    std::optional<std::string> activeAuthURL;
    int64_t currentOffset = 0;
    int64_t expectedTotalBytes = 0;
    int64_t attemptStartOffset = 0;
    int consecutiveFailures = 0;
    int totalSegments = 0;
    std::optional<int> lastHttpErrorCode;
    std::optional<std::string> lastWriteError;
    bool handled416Retry = false;
    int restartStatus = 0;  // the status that made the response step restart or finish
    std::shared_ptr<RetryWork> pendingRetryWork;
    double lastProgressEmit = 0;
  };

  // Main thread.
  void showChecking();
  // A request on the check session whose answer is handled on the main queue.
  void sendCheckRequest(net::HttpRequest request, std::function<void(AppUpdater&, const net::BufferedResult&)> handle);
  void handleCheckAnswer(const net::BufferedResult& result, bool manual);
  void checkDirectDevManifest(const std::string& url, bool manual);
  void handleManifestAnswer(const net::BufferedResult& result, bool manual, const std::string& url);
  // While a download, verification or installation runs: re-sends the state, true.
  bool reemitIfBusy();
  void setError(const std::string& text);
  void setUpToDate();
  void verifyAndInstall(const std::string& path, const UpdateInfo& info);

  // Install queue. Each may fail with an error whose description the user sees.
  void installAcceptedPackage(const std::string& path, const UpdateInfo& info);
  Status installFromCodeZip(const std::string& zip, const UpdateInfo& info);
  Status installFromDMG(const std::string& image);
  // Offers the full package in place of `info`, or fails with `reason` (code 10).
  Status switchToFullFallbackOrThrow(const UpdateInfo& info, const std::string& reason);
  // Writes and starts the apply-update script and asks to quit, or shows
  // `fallbackFolder` for a manual install when the bundle cannot be replaced.
  Status installVerifiedAppBundle(const std::string& sourceApp, const std::string& fallbackFolder,
                                  const std::string& extraCleanupCommand);
  bool canAutoReplaceTargetApp() const;
  Result<platform::ProcessOutput> runProcess(const std::string& program, const std::vector<std::string>& args) const;
  // The first check of a delivered application: sealed intact, signed with a
  // trusted key and newer than this version. True when it passes.
  Result<bool> deliveredAppIsTrusted(const std::string& app) const;
  std::string targetBundle() const;
  std::string helpers() const;

  // Main thread.
  void showManualFallback(const std::string& folder);

  // Io queue: start, part files, end.
  void ioStart(const UpdateInfo& info, const std::string& token, const std::optional<std::string>& authURL);
  void preparePartFile(const UpdateInfo& info);
  void finalizeCompletedPart(const std::string& partPath, const UpdateInfo& info);
  void failDownload(const std::string& text);
  void closeActiveFileHandle();
  // The part file of this download, made empty (`fresh`) or at currentOffset;
  // fails while the working folder is refused.
  Result<PartFile> openActivePart(bool fresh);
  void setResolvedDownloadURL(const std::string& url);

  // Io queue: installer endpoint.
  void resolveDownloadURL(const std::string& authURL, const std::string& token, const UpdateInfo& info, int attempt);
  void onEndpointResponse(const std::shared_ptr<Transfer>& t, const net::HttpResponse& response,
                          const net::ResponseDecision& decide);
  void onEndpointData(const std::shared_ptr<Transfer>& t, std::string bytes);
  void onEndpointComplete(const std::shared_ptr<Transfer>& t, const std::optional<net::TransportError>& error);
  void endpointTransportFailure(const EndpointCall& call, const net::TransportError& error);
  void endpointRefused(int status, const std::string& body);

  // Io queue: range requests.
  void startRangeAttempt(const std::string& url);
  void onRangeResponse(const std::shared_ptr<Transfer>& t, const net::HttpResponse& response,
                       const net::ResponseDecision& decide);
  void onRangeData(const std::shared_ptr<Transfer>& t, std::string bytes);
  void onRangeComplete(const std::shared_ptr<Transfer>& t, const std::optional<net::TransportError>& error);
  void restartPartFile();
  void giveUp(const std::string& reason);

  // Plumbing.
  std::shared_ptr<net::HttpSession> checkSession();
  std::shared_ptr<net::HttpSession> downloadSession();
  std::shared_ptr<net::HttpSession> session(std::shared_ptr<net::HttpSession>& slot, double requestTimeout,
                                            double resourceTimeout);
  net::StreamHandlers handlersFor(const std::shared_ptr<Transfer>& t, bool endpoint);
  net::RedirectHook downloadRedirectHook() const;
  void postMain(std::function<void(AppUpdater&)> step);
  // Runs `step` on the io queue with the updater, or with nullptr once it is
  // gone (at once when the queue is gone).
  static void postToIo(const std::weak_ptr<AppUpdater>& weak, const std::weak_ptr<platform::TaskQueue>& io,
                       std::function<void(AppUpdater* self)> step);
  void postIoAfter(double seconds, std::function<void(AppUpdater&)> step);
  double uptime() const;
  bool loopbackAllowed() const;
  std::string cloudOrLocalBase() const;

  const AppUpdaterDependencies deps_;
  const UpdaterSettings& settings_ = deps_.settings;
  const std::shared_ptr<const DownloadHostRule> hostRule_;
  const std::shared_ptr<platform::TaskQueue> ioQueue_;

  std::mutex sessionsMutex_;  // the sessions are made on first use from either thread
  std::shared_ptr<net::HttpSession> checkSession_;
  std::shared_ptr<net::HttpSession> downloadSession_;

  // Main thread.
  std::string status_ = "idle";
  std::optional<UpdateInfo> latestInfo_;
  double progress_ = 0;
  int64_t downloadedBytes_ = 0;
  int64_t totalBytes_ = 0;
  std::string message_;
  std::string errorMessage_;
  bool lastManual_ = false;
  std::optional<std::string> mountedFallbackURL_;
  bool busyDownload_ = false;
  std::optional<std::string> resolvedDownloadURL_;  // the main thread's copy

  IoState io_;
};

}  // namespace vobbin::updater
