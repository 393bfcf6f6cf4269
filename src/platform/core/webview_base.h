// The message rules every backend's web views keep: a message reaches the
// configured handler only while that handler has not been removed; the
// navigation policy and the content-process handler as the host set them.
#pragma once

#include <set>
#include <string>

#include "platform/webview.h"

namespace vobbin::platform {

class WebViewBase : public WebView {
 public:
  void removeScriptMessageHandler(const std::string& name) final;
  void setNavigationPolicy(std::function<bool(const NavigationAction&)> policy) final {
    policy_ = std::move(policy);
  }
  void setContentProcessTerminatedHandler(std::function<void()> handler) final { terminated_ = std::move(handler); }

  const WebViewConfiguration& configuration() const { return configuration_; }
  const std::set<std::string>& removedHandlers() const { return removedHandlers_; }

 protected:
  explicit WebViewBase(WebViewConfiguration configuration) : configuration_(std::move(configuration)) {}

  // Hands a message the page posted to the configured handler (this view
  // named as its receiver); messages to other or removed handlers are dropped.
  void deliverScriptMessage(ScriptMessage message);
  bool hasNavigationPolicy() const { return static_cast<bool>(policy_); }
  bool allowsNavigation(const NavigationAction& action) const;
  void contentProcessTerminated() const;

 private:
  WebViewConfiguration configuration_;
  std::set<std::string> removedHandlers_;
  std::function<bool(const NavigationAction&)> policy_;
  std::function<void()> terminated_;
};

}  // namespace vobbin::platform
