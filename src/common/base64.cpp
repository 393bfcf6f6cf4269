/*
 * Turns padded Base64 text into bytes, four characters at a time. A character lookup supplies
 * 6-bit values, the decoder packs four of them into 24 bits and emits up to three bytes, and the
 * first bad character rejects the whole text.
 */
#include "common/base64.h"

#include <cstdint>

namespace vobbin {

namespace {
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Only the last two characters can count as padding, so in "A===" the second character is looked
  // up as data and fails.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      bool padSlot = i + 4 == text.size() && k >= 4 - padding;
      if (padSlot) {
        if (c != '=') return std::nullopt;
        v[k] = 0;
      } else {
        v[k] = base64Value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t triple = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                      (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((triple >> 16) & 0xff);
    // "TWE=" gives 19, 22, 4, 0, hence bytes 77, 97, 0; one pad drops the last, leaving "Ma".
    if (!(i + 4 == text.size() && padding >= 2)) out += static_cast<char>((triple >> 8) & 0xff);
    if (!(i + 4 == text.size() && padding >= 1)) out += static_cast<char>(triple & 0xff);
  }
  return out;
}

}  // namespace vobbin
