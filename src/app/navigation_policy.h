// Pure rules of where pages may navigate and which messages they may send.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/webview.h"

namespace vobbin {

// True when `url` is a file URL whose standardised path lies inside the
// standardised resources folder (the folder itself followed by "/").
bool navigationAllowed(const std::optional<std::string>& url, const std::optional<std::string>& resourcesPath);

// The origin gate over the values a message carries. `senderPage` is the page
// of the web view that received it (none when it is none of ours), and
// `resourceFor` gives that page's bundle file, if the bundle has it.
template <class Page>
std::optional<Page> originGate(const platform::ScriptMessage& message, std::optional<Page> senderPage,
                               const std::function<std::optional<std::string>(Page)>& resourceFor);

// Whether the frame URL names the same file as `resourcePath` after
// standardisation of both paths.
bool frameUrlMatchesResource(const std::string& frameUrl, const std::string& resourcePath);
bool isFileUrl(const std::string& url);

template <class Page>
std::optional<Page> originGate(const platform::ScriptMessage& message, std::optional<Page> senderPage,
                               const std::function<std::optional<std::string>(Page)>& resourceFor) {
  if (message.handlerName != "native") return std::nullopt;
  if (!message.isMainFrame) return std::nullopt;
  if (!message.frameUrl || !isFileUrl(*message.frameUrl)) return std::nullopt;
  if (!message.body || !message.body->is_object()) return std::nullopt;
  auto type = message.body->find("type");
  if (type == message.body->end() || !type->is_string()) return std::nullopt;
  if (message.webView == nullptr) return std::nullopt;
  if (!senderPage) return std::nullopt;
  auto resource = resourceFor(*senderPage);
  if (!resource) return std::nullopt;
  if (!frameUrlMatchesResource(*message.frameUrl, *resource)) return std::nullopt;
  return senderPage;
}

}  // namespace vobbin
