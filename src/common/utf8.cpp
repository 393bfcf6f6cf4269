/*
 * Checks UTF-8 and trims white space straight from the bytes. The validator accepts any input and
 * never reads past its end. The trimmer relies on well-formed text, because its helpers take a
 * character's length from the lead byte without checking the bytes that follow.
 */
#include "common/utf8.h"

#include <cstdint>

namespace vobbin {

bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    uint8_t lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Stray continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a character and
    // fall through to the refusal.
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    // Comparing the remaining bytes first keeps the reads below inside the buffer.
    if (n - i < length) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

namespace {

// The code points with the White_Space property.
bool isWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence starting at `s`.
uint32_t decodeAt(const uint8_t* s, size_t length) {
  if (length == 1) return s[0];
  // The mask keeps the payload bits of the lead. For E3 80 80 it is 0x0F, giving 3, and two shifts
  // by six make 0x3000.
  uint32_t c = s[0] & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (s[k] & 0x3F);
  return c;
}

size_t sequenceLength(uint8_t lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

}  // namespace

// The result is a view into the caller's buffer, which must outlive it. Text that is all white
// space gives an empty view.
std::string_view trimUnicodeWhitespace(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  size_t start = 0;
  size_t end = utf8.size();
  while (start < end) {
    size_t length = sequenceLength(s[start]);
    if (length > end - start || !isWhiteSpace(decodeAt(s + start, length))) break;
    start += length;
  }
  while (end > start) {
    // Walks back over continuation bytes (10xxxxxx) to the lead byte of the last character.
    size_t first = end - 1;
    while (first > start && (s[first] & 0xC0) == 0x80) --first;
    if (!isWhiteSpace(decodeAt(s + first, end - first))) break;
    end = first;
  }
  return utf8.substr(start, end - start);
}

}  // namespace vobbin
