/*
 * Counts, cuts, trims and lower-cases UTF-8 text by way of ICU's UTF-16 strings. Each helper
 * converts in, works on UTF-16 indexes and converts back, so malformed input comes out with U+FFFD
 * in its place. Counting and cutting share one walk over grapheme clusters, driven by a callback
 * that can stop it early.
 */
#include "common/text.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/icu_text.h"

namespace vobbin {

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

namespace {

// Calls f(start, end) in UTF-16 units for each grapheme cluster; stops when f returns false.
template <class F>
void forEachGrapheme(const icu::UnicodeString& text, F f) {
  // The iterator refers to the text without copying it, so the text must outlive the walk. If no
  // iterator can be made, each UTF-16 unit is reported as its own cluster.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    for (int32_t i = 0; i < text.length(); ++i) {
      if (!f(i, i + 1)) return;
    }
    return;
  }
  it->setText(text);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    if (!f(start, end)) return;
  }
}

bool isTrimmable(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

}  // namespace

size_t graphemeCount(std::string_view utf8) {
  size_t count = 0;
  forEachGrapheme(toUnicode(utf8), [&](int32_t, int32_t) {
    ++count;
    return true;
  });
  return count;
}

std::string graphemePrefix(std::string_view utf8, size_t count) {
  // Every character takes at least one byte.
  if (utf8.size() <= count && isValidUtf8(utf8)) return std::string(utf8);
  icu::UnicodeString text = toUnicode(utf8);
  int32_t cut = 0;
  size_t seen = 0;
  // The callback takes a cluster before it compares, so a count of zero has to leave here.
  if (count == 0) return {};
  // For "e" plus U+0301, then "xy", and a count of 2, the ends are 2 and 3, so units 0 to 3 are
  // kept.
  forEachGrapheme(text, [&](int32_t, int32_t end) {
    cut = end;
    return ++seen < count;
  });
  if (seen < count) return toUtf8(text);
  return toUtf8(text.tempSubString(0, cut));
}

std::string trimWhitespace(std::string_view utf8) {
  icu::UnicodeString text = toUnicode(utf8);
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end) {
    UChar32 c = text.char32At(start);
    if (!isTrimmable(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    // Steps back by a whole code point, so a surrogate pair is not read as halves.
    int32_t prev = text.moveIndex32(end, -1);
    UChar32 c = text.char32At(prev);
    if (!isTrimmable(c)) break;
    end = prev;
  }
  return toUtf8(text.tempSubString(start, end - start));
}

std::string toLowerRoot(std::string_view utf8) {
  icu::UnicodeString text = toUnicode(utf8);
  // The root locale keeps the result independent of the user's language. The length may change, so
  // offsets into the input do not carry over.
  text.toLower(icu::Locale::getRoot());
  return toUtf8(text);
}

std::string sanitizeUtf8(std::string_view bytes) { return toUtf8(toUnicode(bytes)); }

}  // namespace vobbin
