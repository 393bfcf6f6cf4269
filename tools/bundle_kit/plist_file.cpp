/*
 * Checks property lists before libplist parses them and turns its C results into C++ values.
 * parsePlist returns a pointer that owns the root node; the other functions borrow a node and
 * return copies, so their strings outlive it.
 */
#include "plist_file.h"

#include <cstdlib>

namespace vobbin::tools {

namespace {

// Depth of <dict> and <array> in an XML property list, counted on the text
// before libplist sees it (its parser recurses once per level).
bool xmlNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<') continue;
    std::string_view rest = text.substr(i + 1);
    bool closing = !rest.empty() && rest.front() == '/';
    if (closing) rest.remove_prefix(1);
    size_t nameLength = rest.starts_with("dict") ? 4 : rest.starts_with("array") ? 5 : 0;
    if (nameLength == 0) continue;
    size_t end = rest.find('>');
    // A tag without ">" ends the scan as a refusal, which parsePlist reports as nested too deep.
    if (end == std::string_view::npos) return false;
    // A tag ending in "/>" opens no level, so a dict holding one such array and a nested dict
    // reaches depth 2.
    bool selfClosing = end > 0 && rest[end - 1] == '/';
    if (closing) {
      --depth;
    } else if (!selfClosing && ++depth > limit) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isBinaryPlist(std::string_view bytes) { return bytes.starts_with("bplist00"); }

Result<PlistPtr> parsePlist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPlistBytes) return toolError("property list empty or too large");
  if (!isBinaryPlist(bytes) && !xmlNestingWithin(bytes, kMaxPlistNesting)) {
    return toolError("property list nested too deep");
  }
  plist_t node = nullptr;
  // The size limit above keeps the cast to 32 bits lossless. Success is judged by node, which
  // stays null when parsing fails.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  if (node == nullptr) return toolError("not a property list");
  return PlistPtr(node);
}

namespace {

// `release` must be the libplist function that matches `write`. The buffer is copied before it is
// released, and a null buffer gives an empty string.
template <class Write, class Free>
std::string serialized(plist_t node, Write write, Free release) {
  char* data = nullptr;
  uint32_t size = 0;
  write(node, &data, &size);
  std::string out = data ? std::string(data, size) : std::string();
  if (data) release(data);
  return out;
}

}  // namespace

std::string plistToXml(plist_t node) { return serialized(node, plist_to_xml, plist_to_xml_free); }
std::string plistToBinary(plist_t node) { return serialized(node, plist_to_bin, plist_to_bin_free); }

std::optional<std::string> dictString(plist_t dict, const char* key) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  // plist_get_string_val hands over an allocated copy, to be freed here; item still belongs to
  // dict.
  std::free(value);
  return out;
}

}  // namespace vobbin::tools
