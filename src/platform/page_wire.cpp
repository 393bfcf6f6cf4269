/*
 * Builds the script that hands a JSON payload to a page's channel object and takes such a script
 * apart again, both through the same prefix.
 */
#include "platform/page_wire.h"

namespace vobbin::platform {

namespace {
std::string prefix(const std::string& channel) { return "window." + channel + "?.receive("; }
}  // namespace

std::optional<std::string> pageReceiveScript(const std::string& channel, const Json& payload) {
  auto json = toCompactJson(payload);
  if (!json) return std::nullopt;
  return prefix(channel) + *json + ")";
}

std::optional<Json> payloadOfReceiveScript(const std::string& channel, const std::string& script) {
  const std::string head = prefix(channel);
  // Requiring more than the head's length keeps the subtraction below from wrapping under zero.
  if (script.size() <= head.size() || script.compare(0, head.size(), head) != 0 || script.back() != ')') {
    return std::nullopt;
  }
  return parseJson(std::string_view(script).substr(head.size(), script.size() - head.size() - 1));
}

}  // namespace vobbin::platform
