/*
 * Runs ICU patterns over UTF-16 text and reports matches as index ranges. The constructor compiles
 * the pattern; search, firstMatch, allMatches and replaceAll each obtain a fresh matcher from
 * matcher(), so no match state is shared between calls. A pattern that did not compile, or a
 * matcher that cannot be made, ends as "no match" and not as an error.
 */
#include "chat/text_regex.h"

namespace vobbin {

// Gives one more piece than there are separators: "a||b" becomes "a", "", "b", and an empty text
// gives one empty piece. The pieces borrow from `text`, so it must stay alive and unchanged while
// they are used.
std::vector<icu::UnicodeString> splitAt(const icu::UnicodeString& text, bool (*isSeparator)(UChar32)) {
  std::vector<icu::UnicodeString> pieces;
  int32_t start = 0;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    int32_t next = i + U16_LENGTH(c);
    if (isSeparator(c)) {
      pieces.push_back(text.tempSubString(start, i - start));
      start = next;
    }
    i = next;
  }
  pieces.push_back(text.tempSubString(start, text.length() - start));
  return pieces;
}

Regex::Regex(std::string_view utf8Pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  pattern_.reset(icu::RegexPattern::compile(toUnicode(utf8Pattern), 0, parseError, status));
  if (U_FAILURE(status)) pattern_.reset();
}

// The matcher refers to `text` without copying it, so the string has to outlive the matcher.
std::unique_ptr<icu::RegexMatcher> Regex::matcher(const icu::UnicodeString& text) const {
  if (!pattern_) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(text, status));
  if (U_FAILURE(status)) return nullptr;
  return m;
}

namespace {

std::vector<RegexGroup> groupsOf(icu::RegexMatcher& m) {
  std::vector<RegexGroup> groups;
  int32_t count = m.groupCount();
  groups.reserve(static_cast<size_t>(count) + 1);
  for (int32_t g = 0; g <= count; ++g) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t start = m.start(g, status);
    int32_t end = m.end(g, status);
    // An unmatched group still takes its slot, which keeps indexes equal to the pattern's group
    // numbers.
    if (U_FAILURE(status) || start < 0) {
      groups.push_back({});
    } else {
      groups.push_back({start, end});
    }
  }
  return groups;
}

}  // namespace

bool Regex::search(const icu::UnicodeString& text) const {
  auto m = matcher(text);
  if (!m) return false;
  UErrorCode status = U_ZERO_ERROR;
  bool found = m->find(0, status);
  return U_SUCCESS(status) && found;
}

std::optional<std::vector<RegexGroup>> Regex::firstMatch(const icu::UnicodeString& text) const {
  auto m = matcher(text);
  if (!m) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  if (!m->find(0, status) || U_FAILURE(status)) return std::nullopt;
  return groupsOf(*m);
}

std::vector<std::vector<RegexGroup>> Regex::allMatches(const icu::UnicodeString& text) const {
  std::vector<std::vector<RegexGroup>> out;
  auto m = matcher(text);
  if (!m) return out;
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    if (!m->find(status) || U_FAILURE(status)) break;
    out.push_back(groupsOf(*m));
  }
  return out;
}

icu::UnicodeString Regex::replaceAll(const icu::UnicodeString& text, const icu::UnicodeString& replacement) const {
  auto m = matcher(text);
  if (!m) return text;
  icu::UnicodeString out;
  int32_t copied = 0;
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    if (!m->find(status) || U_FAILURE(status)) break;
    int32_t start = m->start(status);
    int32_t end = m->end(status);
    if (U_FAILURE(status)) break;
    out.append(text, copied, start - copied);
    out.append(replacement);
    copied = end;
  }
  out.append(text, copied, text.length() - copied);
  return out;
}

}  // namespace vobbin
