/*
 * Connects one web view with the handlers of its page. A switch gives each page kind its HTML
 * resource and its channel name; open makes the bridge first and the view second, because the
 * view's callback must already refer to the bridge. Incoming messages pass the gate and are looked
 * up by type, and outgoing ones become a script that the view evaluates.
 */
#include "app/page_bridge.h"

#include "app/navigation_policy.h"
#include "platform/page_wire.h"

namespace vobbin {

namespace {

struct PageNames {
  const char* resource;
  const char* channel;
};

PageNames namesOf(PageKind page) {
  switch (page) {
    case PageKind::Pet:
      return {"index", "VobbinHost"};
    case PageKind::Settings:
      return {"settings", "VobbinSettings"};
    case PageKind::Chat:
      return {"chat", "VobbinChat"};
  }
  return {"", ""};
}

}  // namespace

const char* pageResource(PageKind page) { return namesOf(page).resource; }
const char* pageChannel(PageKind page) { return namesOf(page).channel; }

PageBridge::PageBridge(PageKind page, std::optional<std::string> resource, MessageTable handlers)
    : page_(page), resource_(std::move(resource)), handlers_(std::move(handlers)) {}

std::shared_ptr<PageBridge> PageBridge::open(platform::Platform& platform, PageKind page,
                                            platform::WebViewConfiguration configuration, Rect frame,
                                            MessageTable handlers) {
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<PageBridge> bridge(
      new PageBridge(page, platform.bundle().pathForResource(pageResource(page), "html"), std::move(handlers)));
  // The bridge owns the view, so a strong reference in the view's callback could keep both alive
  // for good. Once the bridge is gone, the callback does nothing.
  std::weak_ptr<PageBridge> weak = bridge;
  configuration.messageHandlerName = kPageMessageHandler;
  configuration.onScriptMessage = [weak](const platform::ScriptMessage& message) {
    if (auto self = weak.lock()) self->userContentController(message);
  };
  // Until this assignment view_ is null, and the gate refuses a message that arrives meanwhile.
  bridge->view_ = platform.makeWebView(configuration, frame);
  return bridge;
}

void PageBridge::userContentController(const platform::ScriptMessage& message) {
  if (!originGate(message, view_.get(), resource_)) return;
  const Json& body = *message.body;
  auto handler = handlers_.find(body["type"].get<std::string>());
  if (handler == handlers_.end() || !handler->second) return;
  auto run = handler->second;  // the handler may close the page it came from
  run(body);
}

void PageBridge::removeScriptMessageHandler() { view_->removeScriptMessageHandler(kPageMessageHandler); }

void PageBridge::post(const Json& payload) {
  if (auto script = platform::pageReceiveScript(pageChannel(page_), payload)) view_->evaluateJavaScript(*script);
}

}  // namespace vobbin
