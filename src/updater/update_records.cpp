/*
 * Turns the answers of an update check into records with cleaned-up fields, and compares version
 * texts. Raw answer text becomes an object in parseAnswerObject, and such an object becomes an
 * UpdateInfo in updateInfoFromCheckAnswer, which reads it member by member through the smaller
 * helpers. Input that cannot be used ends as nullopt, false or a default value, so a result has to
 * be tested before use. The functions share no state and depend on no order of calls.
 */
#include "updater/update_records.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/text.h"

namespace vobbin::updater {

namespace {

std::optional<std::string> memberText(const Json& object, std::string_view key) { return readString(object, key); }

// A missing member, a member that is not a number and a number out of range all give 0, which the
// records use for an unknown size.
int64_t memberSize(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  return numberAsInt64(*it).value_or(0);
}

// The last component of a path as a file name: trailing slashes dropped.
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return {};
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<int64_t> parseDecimalInt64(std::string_view text) {
  // from_chars reads a leading minus but not a plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses text with something after the digits, such as "4x"; the error check
  // refuses numbers that do not fit in 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<VersionTuple> versionTuple(std::string_view text) {
  // The pieces below are views into this string, so it has to stay alive and unchanged until they
  // are parsed.
  std::string trimmed = trimWhitespace(text);
  std::vector<std::string_view> pieces;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    if (!piece.empty()) pieces.push_back(piece);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (pieces.size() != 3) return std::nullopt;
  VersionTuple out{};
  for (size_t i = 0; i < 3; ++i) {
    auto value = parseDecimalInt64(pieces[i]);
    if (!value) return std::nullopt;
    out[i] = *value;
  }
  return out;
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  auto a = versionTuple(candidate);
  auto b = versionTuple(current);
  if (!a || !b) return false;
  // Arrays compare element by element as numbers, so 2.10.0 is newer than 2.9.9, which a text
  // comparison would get wrong.
  return *a > *b;
}

std::string safeFilename(std::string_view name) {
  std::string_view last = lastPathComponent(name);
  bool plain = !last.empty() && last != "." && last != "..";
  // The bytes are read as unsigned because a signed char would make every UTF-8 byte above 0x7f
  // negative, and so refuse names that are not ASCII.
  for (unsigned char c : last) {
    if (c < 0x20 || c == 0x7f) plain = false;
  }
  return plain ? std::string(last) : std::string(kDefaultFullFilename);
}

std::optional<int64_t> numberAsInt64(const Json& value) {
  // Unsigned values also count as integers for the JSON library, so this case must come first, or
  // a value above the int64 maximum would skip the range check.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The upper bound is 2^63 and is itself excluded: the int64 maximum has no exact double, and
    // casting a double outside the range is undefined. A value of 12.9 arrives here as 12, and
    // -12.9 as -12.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string trimmedLower(std::string_view text) { return toLowerRoot(trimWhitespace(text)); }

std::optional<Json> parseAnswerObject(std::string_view body, size_t maxDepth) {
  // Nesting is measured in one flat pass before the parser sees the text. Brackets inside strings
  // do not count, and an escaped quote does not end a string. With maxDepth 2, the text {"a":[{ is
  // refused at its third bracket. Malformed text is left for parseJsonObject to judge.
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return std::nullopt;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // The depth test in the condition above keeps a stray closing bracket from wrapping the
      // unsigned counter.
      --depth;
    }
  }
  return parseJsonObject(body);
}

std::optional<UpdateInfo> updateInfoFromCheckAnswer(const Json& answer) {
  auto version = memberText(answer, "latestVersion");
  if (!version) return std::nullopt;
  UpdateInfo info;
  info.latestVersion = trimWhitespace(*version);
  if (info.latestVersion.empty()) return std::nullopt;
  info.mandatory = readBool(answer, "mandatory").value_or(true);
  if (auto notes = memberText(answer, "notes")) info.notes = trimWhitespace(*notes);
  info.size = memberSize(answer, "size");
  if (auto sha = memberText(answer, "sha256")) info.sha256 = trimmedLower(*sha);
  if (auto mode = memberText(answer, "updateMode")) info.updateMode = trimmedLower(*mode);
  // Has to follow the reading of updateMode, since the mode picks the defaults for a missing
  // format and file name.
  bool delta = info.updateMode == "delta";
  if (auto format = memberText(answer, "packageFormat")) {
    info.packageFormat = trimmedLower(*format);
  } else {
    info.packageFormat = delta ? "mac-app-zip" : "mac-dmg";
  }
  if (auto name = memberText(answer, "filename")) {
    info.filename = safeFilename(*name);
  } else {
    info.filename = delta ? kDefaultDeltaFilename : kDefaultFullFilename;
  }
  if (auto path = memberText(answer, "downloadPath")) info.downloadPath = *path;
  if (auto fallback = readObject(answer, "fullFallback")) {
    // Members missing from the fallback keep the defaults of a full package, whatever the outer
    // mode is.
    FallbackPackage package;
    if (auto name = memberText(*fallback, "filename")) package.filename = safeFilename(*name);
    package.size = memberSize(*fallback, "size");
    if (auto sha = memberText(*fallback, "sha256")) package.sha256 = trimmedLower(*sha);
    if (auto path = memberText(*fallback, "downloadPath")) package.downloadPath = *path;
    info.fullFallback = std::move(package);
  }
  return info;
}

}  // namespace vobbin::updater
