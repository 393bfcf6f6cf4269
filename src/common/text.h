// Unicode text helpers over ICU: character counts are grapheme clusters,
// trimming is Unicode White_Space plus line breaks, lower case is root-locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace vobbin {

// User-perceived characters (extended grapheme clusters) of UTF-8 text.
// Invalid bytes count as one character each.
size_t graphemeCount(std::string_view utf8);
// The first `count` grapheme clusters (never splits a character).
std::string graphemePrefix(std::string_view utf8, size_t count);
// Removes Unicode white space and line breaks at both ends.
std::string trimWhitespace(std::string_view utf8);
// Root-locale Unicode lower case.
std::string toLowerRoot(std::string_view utf8);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

}  // namespace vobbin
