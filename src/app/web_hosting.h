// The web views of the three pages: their common configuration, page
// loading and the navigation policy.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/lazy_services.h"
#include "app/page_bridge.h"
#include "platform/platform.h"

namespace vobbin {

class WebHosting {
 public:
  WebHosting(platform::Platform& platform, LazyServices& services);

  // A new configuration for one web view (its message handler is the bridge's).
  platform::WebViewConfiguration configuration();
  std::string documentStartScript();
  // The web view of `page` with its bridge and its message table; the view
  // keeps to the navigation policy (files inside the bundle's resources) and
  // calls `onContentProcessTerminated` when its content process dies.
  std::shared_ptr<PageBridge> makePage(PageKind page, platform::WebViewConfiguration configuration, Rect frame,
                                       MessageTable handlers, std::function<void()> onContentProcessTerminated);
  // Loads the bundle page `page` (without extension); nothing when the
  // bundle lacks its resources folder or the page.
  void load(platform::WebView& webView, const std::string& page);

 private:
  platform::Platform& platform_;
  LazyServices& services_;
};

}  // namespace vobbin
