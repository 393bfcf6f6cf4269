// Base64 of the standard alphabet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vobbin {

// Decodes padded standard Base64 without whitespace; nullopt when invalid.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace vobbin
