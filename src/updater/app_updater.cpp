/*
 * Holds the updater's visible state and the plumbing between its threads. The small setters change
 * status, message and progress and finish by emitting the whole payload to the host. Network
 * callbacks do not touch the updater directly: they go through postToIo onto a private serial
 * queue, holding the updater weakly, and work for the main queue goes through postMain. Each
 * request carries a Transfer that buffers its bytes between the session and that queue.
 */
#include "updater/app_updater.h"

#include <algorithm>
#include <thread>

#include "common/text.h"
#include "common/url.h"
#include "updater/transfer.h"

namespace vobbin::updater {

namespace {

// The updater whose io work runs on this thread, if any.
thread_local const AppUpdater* runningIoOf = nullptr;

// Marks io work for the length of a scope that outlives its reference to the updater.
struct IoScope {
  IoScope() = default;
  IoScope(const IoScope&) = delete;
  IoScope& operator=(const IoScope&) = delete;
  // Resets to null and does not restore an earlier value, so two scopes must not be nested on one
  // thread. postToIo keeps to this by opening one per queued task.
  ~IoScope() { runningIoOf = nullptr; }
  void set(const AppUpdater* updater) { runningIoOf = updater; }
};

bool hasSelfTestArgument(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--self-test") != arguments.end();
}

}  // namespace

// Share of the bytes done, in percent: 50 of 200 comes to 25, and a result above kProgressCap is
// lowered to it. An unknown total of 0 gives 0, which also avoids the division.
double cappedPercent(int64_t done, int64_t total) {
  if (done <= 0 || total <= 0) return 0;
  return std::min(static_cast<double>(done) / static_cast<double>(total) * 100.0, kProgressCap);
}

// The object has to be owned by a shared pointer from the start, because postMain, postIoAfter and
// handlersFor take shared or weak references from it.
std::shared_ptr<AppUpdater> AppUpdater::create(AppUpdaterDependencies deps) {
  return std::make_shared<AppUpdater>(Token{}, std::move(deps));
}

// deps has been moved from once deps_ is built, so the later members read deps_. Declaration order
// decides when each is built, so deps_ and settings_ have to come before hostRule_ and ioQueue_ in
// the class.
AppUpdater::AppUpdater(Token, AppUpdaterDependencies deps)
    : deps_(std::move(deps)),
      hostRule_(std::make_shared<DownloadHostRule>(settings_.allowedDownloadHosts,
                                                   deps_.devMode || hasSelfTestArgument(deps_.arguments))),
      ioQueue_(deps_.dispatch.makeSerialQueue("com.vobbin.updater.io")) {}

AppUpdater::~AppUpdater() {
  // A session worker waiting to hand over bytes goes on, so the sessions can end.
  if (io_.activeTransfer) io_.activeTransfer->close();
  if (io_.activeEndpoint) io_.activeEndpoint->close();
  // Let go from its own io work, the queue cannot end on its own thread.
  if (runningIoOf == this) std::thread([queue = ioQueue_] {}).detach();
}

// Runs a step on the io queue without keeping the updater or the queue alive meanwhile. The step
// gets null when either is gone, so each caller has to handle that; with the queue gone it runs at
// once on the calling thread.
void AppUpdater::postToIo(const std::weak_ptr<AppUpdater>& weak, const std::weak_ptr<platform::TaskQueue>& io,
                          std::function<void(AppUpdater* self)> step) {
  auto queue = io.lock();
  if (!queue) return step(nullptr);
  queue->async([weak, step = std::move(step)] {
    // Declared before self and so destroyed after it. If self is the last reference, the
    // destructor then still finds runningIoOf set and knows it is on its own queue.
    IoScope scope;
    auto self = weak.lock();
    scope.set(self.get());
    step(self.get());
  });
}

bool AppUpdater::loopbackAllowed() const { return hostRule_->loopbackAllowed(); }

double AppUpdater::uptime() const { return deps_.uptime ? deps_.uptime() : deps_.dispatch.main().uptime(); }

// A missing value, or one that is not a string, gives kFallbackVersion.
std::string AppUpdater::currentVersion() const {
  if (deps_.infoValue) {
    if (auto value = deps_.infoValue("CFBundleShortVersionString"); value && value->is_string()) {
      return trimWhitespace(value->get<std::string>());
    }
  }
  return kFallbackVersion;
}

// Accepts the override only where loopback is allowed and the host is a loopback one. Every other
// case gives nullopt, and cloudOrLocalBase then uses the cloud address.
std::optional<std::string> AppUpdater::customLocalApiBase() const {
  auto value = deps_.environment ? deps_.environment("VOBBIN_UPDATE_API_BASE") : std::nullopt;
  if (!value) return std::nullopt;
  std::string text = trimWhitespace(*value);
  if (text.empty() || !loopbackAllowed()) return std::nullopt;
  auto url = parseUrl(text);
  if (!url || !isLoopbackHost(url->host)) return std::nullopt;
  // Cuts a single trailing slash; back() is valid because empty text has already returned.
  if (text.back() == '/') text.pop_back();
  return text;
}

// Applies in dev mode only, and a local API base takes precedence over it. An environment value
// that is set but blank does not fall through to the bundle's value: the text stays empty and the
// result is none.
std::optional<std::string> AppUpdater::devDirectManifestURL() const {
  if (!deps_.devMode || customLocalApiBase()) return std::nullopt;
  std::string text;
  if (auto value = deps_.environment ? deps_.environment("VOBBIN_DEV_MANIFEST_URL") : std::nullopt) {
    text = trimWhitespace(*value);
  } else if (auto info = deps_.infoValue ? deps_.infoValue("VobbinDevManifestURL") : std::nullopt;
             info && info->is_string()) {
    text = trimWhitespace(info->get<std::string>());
  }
  if (text.empty() || !isAllowedDownloadURL(text)) return std::nullopt;
  return text;
}

std::string AppUpdater::cloudOrLocalBase() const { return customLocalApiBase().value_or(deps_.cloudBaseURL); }

// Errors of another domain keep their own description. Each lead ends with an opening bracket that
// the last line closes after the error code, so a new case needs that bracket too.
std::string AppUpdater::friendlyNetworkError(const Error& error) {
  if (error.domain != net::urlerror::kDomain) return error.description;
  std::string lead;
  switch (error.code) {
    case net::urlerror::kNotConnectedToInternet: lead = "网络未连接（"; break;
    case net::urlerror::kCannotFindHost:
    case net::urlerror::kDNSLookupFailed: lead = "域名解析失败（"; break;
    case net::urlerror::kCannotConnectToHost: lead = "无法连接到服务器（"; break;
    case net::urlerror::kNetworkConnectionLost: lead = "网络连接中途断开（"; break;
    case net::urlerror::kTimedOut: lead = "连接超时（"; break;
    case net::urlerror::kSecureConnectionFailed:
    case net::urlerror::kServerCertificateUntrusted: lead = "HTTPS 安全连接中断（"; break;
    default: lead = error.description + "（"; break;
  }
  return lead + std::to_string(error.code) + "）";
}

std::string AppUpdater::friendlyNetworkError(const net::TransportError& error) {
  return friendlyNetworkError(Error{net::urlerror::kDomain, error.code, error.description});
}

// Every key is present even before a check has found anything, with values such as "full" and 0
// filling in.
Json AppUpdater::statePayload() const {
  const UpdateInfo* info = latestInfo_ ? &*latestInfo_ : nullptr;
  Json payload = Json::object();
  payload["status"] = status_;
  payload["currentVersion"] = currentVersion();
  payload["latestVersion"] = info ? info->latestVersion : "";
  payload["mandatory"] = info ? info->mandatory : false;
  payload["notes"] = info ? info->notes : "";
  payload["size"] = info ? info->size : 0;
  payload["updateMode"] = info ? info->updateMode : "full";
  payload["packageFormat"] = info ? info->packageFormat : "mac-dmg";
  payload["progress"] = progress_;
  payload["downloadedBytes"] = downloadedBytes_;
  // Until a transfer has set a total, the size announced for the update is reported.
  payload["totalBytes"] = totalBytes_ > 0 ? totalBytes_ : (info ? info->size : 0);
  payload["message"] = message_;
  payload["error"] = errorMessage_;
  payload["manual"] = lastManual_;
  payload["devMode"] = deps_.devMode;
  return payload;
}

void AppUpdater::emitState() {
  if (deps_.onStateChange) deps_.onStateChange(statePayload());
}

bool AppUpdater::isMandatoryPending() const {
  if (!latestInfo_ || !latestInfo_->mandatory) return false;
  // "error" is in the set, so a failed attempt at a mandatory update still counts as pending.
  static const std::set<std::string> pending{"available", "downloading", "verifying",
                                             "installing", "manual_fallback", "error"};
  return pending.count(status_) > 0;
}

void AppUpdater::applyAvailableUpdate(const UpdateInfo& info) {
  latestInfo_ = info;
  // Bytes left by an earlier partial download count from the start, so progress does not begin at
  // 0 when there is something to resume.
  int64_t resumable = existingResumableBytes(deps_.workingFolder, info);
  status_ = "available";
  downloadedBytes_ = resumable;
  totalBytes_ = info.size;
  progress_ = cappedPercent(resumable, info.size);
  errorMessage_.clear();
  message_.clear();
  emitState();
  // Called after emitState, so the host already has the new state when it is told that the update
  // is mandatory.
  if (info.mandatory && deps_.onMandatoryRequired) deps_.onMandatoryRequired();
}

// For a delta update the candidate is the address of its full fallback, not the resolved one. No
// candidate, or one that is not allowed, leads to the portal page.
void AppUpdater::openDownloadInBrowser() {
  std::optional<std::string> candidate;
  if (!latestInfo_ || latestInfo_->updateMode != "delta") {
    candidate = resolvedDownloadURL_;
  } else if (latestInfo_->fullFallback) {
    candidate = latestInfo_->fullFallback->directDownloadURL;
  }
  std::string target = candidate && isAllowedDownloadURL(*candidate) ? *candidate : settings_.fallbackPortalURL;
  // Captures copies and not the updater, so the page still opens if the updater is gone by then.
  deps_.dispatch.main().post([open = deps_.openURL, target] {
    if (open) open(target);
  });
}

// Returns true while an update is under way, after sending the state again so that the repeated
// request still gets an answer.
bool AppUpdater::reemitIfBusy() {
  if (!busyDownload_ && status_ != "verifying" && status_ != "installing") return false;
  emitState();
  return true;
}

void AppUpdater::setError(const std::string& text) {
  // latestInfo_ is left in place, which keeps a mandatory update pending.
  status_ = "error";
  errorMessage_ = text;
  emitState();
}

void AppUpdater::setUpToDate() {
  latestInfo_.reset();
  status_ = "up_to_date";
  errorMessage_.clear();
  message_ = "✓ 已是最新版本（v" + currentVersion() + "）";
  emitState();
}

std::shared_ptr<net::HttpSession> AppUpdater::session(std::shared_ptr<net::HttpSession>& slot, double requestTimeout,
                                                      double resourceTimeout) {
  // Covers the test and the creation, so concurrent callers share one session. The timeouts count
  // only on the call that creates it.
  std::lock_guard lock(sessionsMutex_);
  if (!slot) {
    net::SessionConfig config;
    config.requestTimeout = requestTimeout;
    config.resourceTimeout = resourceTimeout;
    if (hasSelfTestArgument(deps_.arguments) && deps_.environment) config.trustSelfTestCA(deps_.environment);
    slot = deps_.sessionFactory(config);
  }
  return slot;
}

std::shared_ptr<net::HttpSession> AppUpdater::checkSession() {
  return session(checkSession_, settings_.checkRequestTimeout, settings_.checkResourceTimeout);
}

std::shared_ptr<net::HttpSession> AppUpdater::downloadSession() {
  return session(downloadSession_, settings_.downloadRequestTimeout, settings_.downloadResourceTimeout);
}

void AppUpdater::postMain(std::function<void(AppUpdater&)> step) {
  // The strong reference keeps the updater alive until the step has run, so the step can take it
  // by plain reference.
  deps_.dispatch.main().post([self = shared_from_this(), step = std::move(step)] { step(*self); });
}

void AppUpdater::postIoAfter(double seconds, std::function<void(AppUpdater&)> step) {
  platform::MainQueue& main = deps_.dispatch.main();
  // Weak, unlike in postMain: a long delay must not keep the updater alive, and the step is
  // skipped if it has gone. The delay itself runs on the main queue, and only then does the work
  // move to the io queue.
  std::weak_ptr<AppUpdater> weak = weak_from_this();
  std::weak_ptr<platform::TaskQueue> io = ioQueue_;
  main.post([&main, seconds, weak, io, step = std::move(step)] {
    main.postAfter(seconds, [weak, io, step] {
      postToIo(weak, io, [step](AppUpdater* self) {
        if (self) step(*self);
      });
    });
  });
}

// Builds the callbacks for either an endpoint request or a range request. They own the transfer
// but hold the updater weakly, so a session that keeps its handlers does not keep the updater
// alive.
net::StreamHandlers AppUpdater::handlersFor(const std::shared_ptr<Transfer>& t, bool endpoint) {
  std::weak_ptr<AppUpdater> weak = weak_from_this();
  std::weak_ptr<platform::TaskQueue> io = ioQueue_;
  size_t limit = settings_.maxUnwrittenBytes;
  net::StreamHandlers handlers;
  handlers.onResponse = [weak, io, t, endpoint](const net::HttpResponse& response, net::ResponseDecision decide) {
    postToIo(weak, io, [t, endpoint, response, decide](AppUpdater* self) {
      // The session is waiting for an answer, so a response without an updater is refused here.
      if (!self) return decide(false);
      if (endpoint) {
        self->onEndpointResponse(t, response, decide);
      } else {
        self->onRangeResponse(t, response, decide);
      }
    });
  };
  handlers.onData = [weak, io, t, endpoint, limit](std::string_view chunk) {
    if (!t->push(chunk, limit)) return;
    postToIo(weak, io, [t, endpoint](AppUpdater* self) {
      std::string bytes = t->take();
      // Nobody will read further bytes, and closing frees a session worker that waits to hand some
      // over.
      if (!self) return t->close();
      if (endpoint) {
        self->onEndpointData(t, std::move(bytes));
      } else {
        self->onRangeData(t, std::move(bytes));
      }
    });
  };
  handlers.onComplete = [weak, io, t, endpoint](const std::optional<net::TransportError>& error) {
    postToIo(weak, io, [t, endpoint, error](AppUpdater* self) {
      // Comes before the null check so that the transfer is closed even when the updater has gone.
      t->close();
      if (!self) return;
      if (endpoint) {
        self->onEndpointComplete(t, error);
      } else {
        self->onRangeComplete(t, error);
      }
    });
  };
  if (!endpoint) handlers.onRedirect = downloadRedirectHook();
  return handlers;
}

}  // namespace vobbin::updater
