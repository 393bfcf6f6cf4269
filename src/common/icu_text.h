// UTF-8 <-> ICU UnicodeString, for the modules that work in ICU's terms.
#pragma once

#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace vobbin {

icu::UnicodeString toUnicode(std::string_view utf8);
std::string toUtf8(const icu::UnicodeString& text);

}  // namespace vobbin
