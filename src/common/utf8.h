// UTF-8 well-formedness, without ICU.
#pragma once

#include <string_view>

namespace vobbin {

// True when every byte sequence is a well-formed UTF-8 character (no
// overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Removes Unicode white space (the White_Space property, line breaks
// included) at both ends of well-formed UTF-8: trimWhitespace of text.h for
// code that links no ICU.
std::string_view trimUnicodeWhitespace(std::string_view utf8);

}  // namespace vobbin
