/*
 * Filters what a backend reports from its page before the host's callbacks see it. Script messages
 * pass a name check and a removal check, navigations ask the policy, and callbacks are copied
 * before they run so they may be replaced meanwhile.
 */
#include "platform/core/webview_base.h"

namespace vobbin::platform {

void WebViewBase::removeScriptMessageHandler(const std::string& name) { removedHandlers_.insert(name); }

void WebViewBase::deliverScriptMessage(ScriptMessage message) {
  if (message.handlerName != configuration_.messageHandlerName || removedHandlers_.contains(message.handlerName)) {
    return;
  }
  if (!configuration_.onScriptMessage) return;
  message.webView = this;
  auto deliver = configuration_.onScriptMessage;  // the handler may replace the view's configuration
  deliver(message);
}

bool WebViewBase::allowsNavigation(const NavigationAction& action) const {
  // Without a policy every navigation is allowed.
  if (!policy_) return true;
  auto policy = policy_;
  return policy(action);
}

void WebViewBase::contentProcessTerminated() const {
  if (auto handler = terminated_) handler();
}

}  // namespace vobbin::platform
