// The update check against the cloud service.
#include "common/url.h"
#include "updater/app_updater.h"

namespace vobbin::updater {

// An automatic check without a token ends silently unless devMode is set. A manual one goes on
// without the Authorization header.
void AppUpdater::check(const std::optional<std::string>& token, bool manual) {
  if (reemitIfBusy()) return;
  lastManual_ = manual;
  bool hasToken = token && !token->empty();
  if (!manual && !hasToken && !deps_.devMode) return;
  if (auto manifest = devDirectManifestURL()) {
    checkDirectDevManifest(*manifest, manual);
    return;
  }
  std::string version = currentVersion();
  std::string text = cloudOrLocalBase() + "/api/update/check?platform=mac&version=" + percentEncodeQueryValue(version);
  // supportsDelta is sent only together with an installed assets version; without one, neither
  // parameter appears.
  if (auto assets = deps_.installedAssetsVersion ? deps_.installedAssetsVersion() : std::nullopt) {
    text += "&assetsVersion=" + percentEncodeQueryValue(*assets) + "&supportsDelta=1";
  }
  auto url = parseUrl(text);
  // Tested before showChecking, so an unusable address does not leave the status at "checking".
  if (!url || !url->hasAuthority || url->host.empty()) return;
  if (manual) showChecking();
  net::HttpRequest request;
  request.url = text;
  if (hasToken) request.setHeader("Authorization", "Bearer " + *token);
  request.setHeader("X-Vobbin-Version", version);
  sendCheckRequest(std::move(request), [manual](AppUpdater& self, const net::BufferedResult& result) {
    self.handleCheckAnswer(result, manual);
  });
}

void AppUpdater::showChecking() {
  status_ = "checking";
  errorMessage_.clear();
  message_.clear();
  emitState();
}

void AppUpdater::sendCheckRequest(net::HttpRequest request,
                                  std::function<void(AppUpdater&, const net::BufferedResult&)> handle) {
  request.timeout = settings_.checkRequestTimeout;
  // A pending request does not keep the updater alive; an answer that arrives after its end is
  // dropped.
  std::weak_ptr<AppUpdater> weak = weak_from_this();
  platform::MainQueue& main = deps_.dispatch.main();
  checkSession()->send(request, settings_.answerBodyCap, [weak, &main, handle](net::BufferedResult result) {
    // The handler changes the updater's state, so it runs on the main queue. The queue is captured
    // by reference and must outlive the request.
    main.post([weak, handle, result = std::move(result)] {
      if (auto self = weak.lock()) handle(*self, result);
    });
  });
}

void AppUpdater::handleCheckAnswer(const net::BufferedResult& result, bool manual) {
  // Asked again because other work may have begun while the request was under way.
  if (reemitIfBusy()) return;
  if (result.error) {
    if (manual) setError("连不上更新服务器（" + friendlyNetworkError(*result.error) + "），请稍后再试。");
    return;
  }
  int status = result.response ? result.response->status : 0;
  auto object = parseAnswerObject(result.body);
  if (status == 200 && object) {
    // A missing hasUpdate is not true either, so it reads as up to date.
    if (readBool(*object, "hasUpdate") != true) return setUpToDate();
    // Only a newer version is offered: an older or equal one reads as no version.
    auto info = updateInfoFromCheckAnswer(*object);
    if (info && isNewerVersion(info->latestVersion, currentVersion())) return applyAvailableUpdate(*info);
    if (manual) {
      status_ = "up_to_date";
      message_ = "当前已是最新版本 v" + currentVersion() + "。";
      emitState();
    }
    return;
  }
  if (!manual) return;
  if (status == 401) return setError("内测登录已失效，请重新激活后再检查更新。");
  auto text = object ? readString(*object, "error") : std::nullopt;
  // The server's own error text is preferred. A 200 whose body is no JSON object also ends here,
  // as "HTTP 200".
  setError(text ? *text : "检查更新失败（HTTP " + std::to_string(status) + "），请稍后再试。");
}

}  // namespace vobbin::updater
