// The configuration file of the import and export: {schemaVersion: 1,
// config, dialogue}, pretty-printed with sorted keys.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/json.h"

namespace vobbin {

inline constexpr size_t kConfigurationFileCap = 524288;

// The whole object of a regular file of at most the cap, valid UTF-8 JSON
// whose top level is an object with `schemaVersion` the integer 1; none
// otherwise (nesting past the JSON reader's limit included).
std::optional<Json> readConfigurationFile(const std::string& path);
// The text an export writes; none when a value cannot be serialised.
std::optional<std::string> configurationFileText(const Json& config, const Json& dialogue);

}  // namespace vobbin
