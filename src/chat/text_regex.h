// Compiled-once ICU regular expressions for the chat text rules.
//
// A Regex is immutable after construction; each call makes its own matcher,
// so one instance may be used from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "common/icu_text.h"

namespace vobbin {

// The pieces between the code points for which `isSeparator` holds (empty
// pieces included).
std::vector<icu::UnicodeString> splitAt(const icu::UnicodeString& text, bool (*isSeparator)(UChar32));

// A capture group in UTF-16 units of the searched text; start < 0 when the
// group did not take part in the match.
struct RegexGroup {
  int32_t start = -1;
  int32_t end = -1;
  bool matched() const { return start >= 0; }
};

class Regex {
 public:
  // The pattern in ICU syntax, UTF-8. One that fails to compile matches nothing.
  explicit Regex(std::string_view utf8Pattern);

  // Whether the pattern is found anywhere in the text.
  bool search(const icu::UnicodeString& text) const;
  bool search(std::string_view utf8) const { return search(toUnicode(utf8)); }

  // The groups (0 = whole match) of the first match, or nothing.
  std::optional<std::vector<RegexGroup>> firstMatch(const icu::UnicodeString& text) const;
  // The groups of every match, in order.
  std::vector<std::vector<RegexGroup>> allMatches(const icu::UnicodeString& text) const;

  // Every match replaced by `replacement` (taken literally).
  icu::UnicodeString replaceAll(const icu::UnicodeString& text, const icu::UnicodeString& replacement = {}) const;
  std::string replaceAll(std::string_view utf8, std::string_view replacement = {}) const {
    return toUtf8(replaceAll(toUnicode(utf8), toUnicode(replacement)));
  }

 private:
  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& text) const;
  std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace vobbin
