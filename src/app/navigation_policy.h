// Pure rules of where pages may navigate and which messages they may send.
#pragma once

#include <optional>
#include <string>

#include "platform/webview.h"

namespace vobbin {

// The one script-message handler every page posts to.
inline constexpr const char* kPageMessageHandler = "native";

// True when `url` is a file URL whose standardised path lies inside the
// standardised resources folder (the folder itself followed by "/").
bool navigationAllowed(const std::optional<std::string>& url, const std::optional<std::string>& resourcesPath);

// The origin gate over the values a message carries: `view` is the web view
// the message must have come to, `resource` the bundle file of that view's
// page (none when the bundle lacks it).
bool originGate(const platform::ScriptMessage& message, const platform::WebView* view,
                const std::optional<std::string>& resource);

// Whether the frame URL names the same file as `resourcePath` after
// standardisation of both paths.
bool frameUrlMatchesResource(const std::string& frameUrl, const std::string& resourcePath);
bool isFileUrl(const std::string& url);

}  // namespace vobbin
