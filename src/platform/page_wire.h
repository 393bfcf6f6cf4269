// The one wire format of what the host posts into a page: the payload as
// compact JSON with sorted keys, handed to the page's channel object,
// "window.<channel>?.receive(<json>)". The host's bridge writes it; the fake
// web view reads it back for the tests.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace vobbin::platform {

// The script for one message; nullopt when the payload cannot be sent (text
// that is not UTF-8).
std::optional<std::string> pageReceiveScript(const std::string& channel, const Json& payload);
// The payload of a script made for `channel`; nullopt for any other script.
std::optional<Json> payloadOfReceiveScript(const std::string& channel, const std::string& script);

}  // namespace vobbin::platform
