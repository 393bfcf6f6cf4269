// Builds long test texts.
#pragma once

#include <string>
#include <string_view>

namespace vobbin::test {

inline std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace vobbin::test
