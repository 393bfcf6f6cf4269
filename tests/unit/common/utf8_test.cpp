/*
 * Runs isValidUtf8 over a table of well-formed and malformed byte strings, naming the case in each
 * failure.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vobbin {
namespace {

TEST(Utf8, WellFormednessByUnicodeTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The upper bound is tested from both sides: F4 8F BF BF is U+10FFFF, and F4 90 80 80 is the
  // next value. One literal is split around "a" because a hex escape would otherwise take that
  // letter as a further digit.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE4\xBD\xA0\xE5\xA5\xBD", true},
      {"four bytes", "\xF0\x9F\x90\xB1", true},
      {"last code point", "\xF4\x8F\xBF\xBF", true},
      {"noncharacter U+FFFE", "\xEF\xBF\xBE", true},
      {"overlong two bytes", "\xC0\x80", false},
      {"overlong three bytes", "\xE0\x80\x80", false},
      {"overlong four bytes", "\xF0\x80\x80\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lone continuation", "a\x80", false},
      {"cut short", "\xE4\xBD", false},
      {"continuation missing", "\xE4" "a" "\xA0", false},
      {"ff byte", "bad \xFF utf8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
}

}  // namespace
}  // namespace vobbin
