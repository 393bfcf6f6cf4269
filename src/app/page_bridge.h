// One bridge per web view, made with it: the page it shows, the bundle file
// that page must come from and the table of its message handlers are fixed
// then. A message runs the origin gate once and goes to the one handler of
// its type; the host posts back through the same bridge.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/platform.h"

namespace vobbin {

enum class PageKind { Pet, Settings, Chat };

// The bundle resource ("index", "settings", "chat"; extension "html") and the
// channel object the page receives on ("VobbinHost", ...).
const char* pageResource(PageKind page);
const char* pageChannel(PageKind page);

// A message's members (its `type` included) to the component that owns it.
using MessageHandler = std::function<void(const Json& body)>;
// By message type. An entry without a handler names a message that no
// component takes yet: it is dropped like an unknown type.
using MessageTable = std::map<std::string, MessageHandler, std::less<>>;

// A table entry that hands the message to `handle` on its owner, held weakly.
template <class Owner>
MessageHandler handlerOf(const std::weak_ptr<Owner>& owner, void (Owner::*handle)(const Json&)) {
  return [owner, handle](const Json& body) {
    if (auto self = owner.lock()) (self.get()->*handle)(body);
  };
}

class PageBridge : public std::enable_shared_from_this<PageBridge> {
 public:
  // Makes the web view for `page` with the configuration given; its script
  // messages come to this bridge.
  static std::shared_ptr<PageBridge> open(platform::Platform& platform, PageKind page,
                                          platform::WebViewConfiguration configuration, Rect frame,
                                          MessageTable handlers);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  PageKind page() const { return page_; }
  const std::shared_ptr<platform::WebView>& view() const { return view_; }

  // The view's script-message handler: the origin gate, then the handler of the type.
  void userContentController(const platform::ScriptMessage& message);
  // Sends one message to the page; nothing when the payload cannot be serialised.
  void post(const Json& payload);
  // Shutdown: the view's messages no longer reach the bridge.
  void removeScriptMessageHandler();

 private:
  PageBridge(PageKind page, std::optional<std::string> resource, MessageTable handlers);

  PageKind page_;
  std::optional<std::string> resource_;
  MessageTable handlers_;
  std::shared_ptr<platform::WebView> view_;
};

}  // namespace vobbin
