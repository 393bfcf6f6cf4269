// UTF-8 well-formedness, without ICU.
#pragma once

#include <string_view>

namespace vobbin {

// True when every byte sequence is a well-formed UTF-8 character (no
// overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace vobbin
