// Property lists through libplist, with a size and nesting limit first.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <plist/plist.h>

#include "status.h"

namespace vobbin::tools {

inline constexpr size_t kMaxPlistBytes = 4 * 1024 * 1024;
inline constexpr int kMaxPlistNesting = 64;

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// XML or binary; fails above the size or nesting limit or on a syntax error.
Result<PlistPtr> parsePlist(std::string_view bytes);
// Whether the bytes are a binary property list.
bool isBinaryPlist(std::string_view bytes);
std::string plistToXml(plist_t node);
std::string plistToBinary(plist_t node);
// The string value of `key` in a dictionary; nullopt when absent or not a string.
std::optional<std::string> dictString(plist_t dict, const char* key);

}  // namespace vobbin::tools
