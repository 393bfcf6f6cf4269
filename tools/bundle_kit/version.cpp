/*
 * Parses three-part versions and compares them number by number, so 1.10.0 ranks above 1.9.9,
 * which a text comparison would get wrong.
 */
#include "version.h"

#include <charconv>

#include "fs_tree.h"

namespace vobbin::tools {

std::optional<std::array<int64_t, 3>> versionTuple(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  auto pieces = splitNonEmpty(text, '.');
  if (pieces.size() != 3) return std::nullopt;
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view piece = pieces[i];
    // from_chars accepts no plus sign, so one is dropped first; a lone "+" then leaves nothing and
    // is refused.
    if (piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    auto [end, err] = std::from_chars(piece.data(), piece.data() + piece.size(), out[i]);
    // Trailing characters, as in "3b", and numbers too large for int64_t both end here.
    if (err != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  }
  return out;
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  auto a = versionTuple(candidate);
  auto b = versionTuple(current);
  if (!a || !b) return false;
  for (size_t i = 0; i < 3; ++i) {
    if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
  }
  return false;
}

}  // namespace vobbin::tools
