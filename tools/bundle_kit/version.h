// Three-number versions ("1.10.3").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vobbin::tools {

// Trimmed of white space, split at "." with empty pieces dropped; exactly
// three pieces, each a decimal integer. nullopt otherwise.
std::optional<std::array<int64_t, 3>> versionTuple(std::string_view text);
// Both give a tuple and `candidate` is greater at the first differing place.
bool isNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace vobbin::tools
