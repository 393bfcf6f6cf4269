// The web view recipe shared by the three pages, page loading, the
// navigation policy and content-process recovery.
#include "app/navigation_policy.h"
#include "app/pet_delegate.h"
#include "common/url.h"

namespace vobbin {

std::string PetDelegate::documentStartScript() {
  auto& assets = assetStore();
  std::string base = assets.hasAllBundledFrames() ? "" : "vobbin-asset://frames/";
  return "window.VobbinFrameBase='" + base + "';window.VobbinFrameExt='" + assets.detectedFrameExtension() + "';";
}

platform::WebViewConfiguration PetDelegate::configuration() {
  platform::WebViewConfiguration config;
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  config.messageHandlerName = "native";
  config.onScriptMessage = [weak](const platform::ScriptMessage& message) {
    if (auto self = weak.lock()) self->userContentController(message);
  };
  config.javaScriptCanOpenWindowsAutomatically = false;
  config.customScheme = "vobbin-asset";
  config.schemeHandler = assetSchemeHandler();
  config.documentStartScript = documentStartScript();
  config.developerExtras = devModeEnabled();
  if (isSelfTestLaunch() && platform_.processInfo().environment("VOBBIN_TEST_PRODUCTION_WEBKIT") !=
                                std::optional<std::string>("1")) {
    config.allowFileAccessFromFileURLs = true;
  }
  return config;
}

void PetDelegate::load(const std::shared_ptr<platform::WebView>& webView, const std::string& page) {
  if (!webView) return;
  auto& bundle = platform_.bundle();
  auto resources = bundle.resourcesPath();
  if (!resources) return;
  auto file = bundle.pathForResource(page, "html");
  if (!file) return;
  webView->loadFileUrl(fileUrlFromPath(*file), *resources);
}

bool PetDelegate::decidePolicy(const platform::NavigationAction& action) const {
  return navigationAllowed(action.url, platform_.bundle().resourcesPath());
}

void PetDelegate::webViewWebContentProcessDidTerminate(platform::WebView* webView) {
  if (webView == nullptr) return;
  if (chatBrowser && webView == chatBrowser.get()) {
    chatPageGeneration += 1;
    load(chatBrowser, "chat");
  } else if (settingsBrowser && webView == settingsBrowser.get()) {
    settingsReady = false;
    homePageGeneration += 1;
    settingsTestGeneration += 1;
    load(settingsBrowser, "settings");
  }
  // The pet page stays blank until the application restarts.
}

}  // namespace vobbin
