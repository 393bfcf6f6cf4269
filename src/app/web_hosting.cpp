// The web view recipe shared by the three pages, page loading and the
// navigation policy. Each page's owner recovers its page when the content
// process dies.
#include "app/web_hosting.h"

#include "app/navigation_policy.h"
#include "common/url.h"

namespace vobbin {

namespace {
// The navigation policy of every page's view.
bool decidePolicy(const platform::Bundle& bundle, const platform::NavigationAction& action) {
  // The resources path is asked for at each navigation, not captured when the view is made.
  return navigationAllowed(action.url, bundle.resourcesPath());
}
}  // namespace

WebHosting::WebHosting(platform::Platform& platform, LazyServices& services)
    : platform_(platform), services_(services) {}

std::string WebHosting::documentStartScript() {
  auto& assets = *services_.assetStore();
  // This prefix must match the customScheme that configuration() sets. Both values go between
  // single quotes unescaped, so neither may hold a quote or a backslash.
  std::string base = assets.hasAllBundledFrames() ? "" : "vobbin-asset://frames/";
  return "window.VobbinFrameBase='" + base + "';window.VobbinFrameExt='" + assets.detectedFrameExtension() + "';";
}

// Built afresh on each call: the start script reflects the frames the store has at that moment,
// and a configuration already made keeps its old script.
platform::WebViewConfiguration WebHosting::configuration() {
  platform::WebViewConfiguration config;
  config.javaScriptCanOpenWindowsAutomatically = false;
  config.customScheme = "vobbin-asset";
  config.schemeHandler = services_.assetSchemeHandler();
  config.documentStartScript = documentStartScript();
  config.developerExtras = services_.devModeEnabled();
  // Outside a self-test launch the flag is left alone. In one, it is set unless the variable is
  // exactly "1"; unset or "0" compares unequal, so the flag is set.
  if (services_.isSelfTestLaunch() &&
      platform_.processInfo().environment("VOBBIN_TEST_PRODUCTION_WEBKIT") != std::optional<std::string>("1")) {
    config.allowFileAccessFromFileURLs = true;
  }
  return config;
}

std::shared_ptr<PageBridge> WebHosting::makePage(PageKind page, platform::WebViewConfiguration configuration,
                                                 Rect frame, MessageTable handlers,
                                                 std::function<void()> onContentProcessTerminated) {
  // Opening the bridge does not load the page. The caller does that with load() afterwards, when
  // the policy and the termination handler are already in place.
  auto bridge = PageBridge::open(platform_, page, std::move(configuration), frame, std::move(handlers));
  // The bundle outlives every view.
  const platform::Bundle& bundle = platform_.bundle();
  bridge->view()->setNavigationPolicy(
      [&bundle](const platform::NavigationAction& action) { return decidePolicy(bundle, action); });
  bridge->view()->setContentProcessTerminatedHandler(std::move(onContentProcessTerminated));
  return bridge;
}

void WebHosting::load(platform::WebView& webView, const std::string& page) {
  auto& bundle = platform_.bundle();
  auto resources = bundle.resourcesPath();
  if (!resources) return;
  auto file = bundle.pathForResource(page, "html");
  if (!file) return;
  // The folder passed along is the same resources path that decidePolicy() checks navigations
  // against.
  webView.loadFileUrl(fileUrlFromPath(*file), *resources);
}

}  // namespace vobbin
