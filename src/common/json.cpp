/*
 * Turns text into JSON values and back, with every failure reported as nullopt. Parsing runs a
 * cheap nesting scan first, then the real parser, and the page-message and object variants add one
 * check around that path. The keyed readers share one lookup that yields a pointer or null, then
 * test the type, so an absent key, a JSON null and a wrong type look the same to callers. No state
 * is kept between calls.
 */
#include "common/json.h"

#include <cmath>
#include <limits>

namespace vobbin {

namespace {

// A byte scan ahead of the parse: it follows only brackets outside strings and
// stops at the first level past the limit, before any value is built. Syntax
// is left to the parser.
bool nestingWithinLimit(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, the 64th open bracket passes and the 65th ends the scan.
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  try {
    if (!nestingWithinLimit(text)) return std::nullopt;
    // With exceptions off, a syntax error comes back as a discarded value, which must be tested
    // before use.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {  // out of memory, or a parse error thrown after all
    return std::nullopt;
  }
}

std::optional<Json> parsePageMessage(std::string_view text) {
  if (text.size() > kPageMessageByteLimit) return std::nullopt;
  return parseJson(text);
}

std::optional<Json> parseJsonObject(std::string_view text) {
  auto value = parseJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> toCompactJson(const Json& value) {
  try {
    // The default error handler of dump throws on invalid UTF-8; the catch turns that into
    // nullopt.
    return value.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> toPrettyJson(const Json& value) {
  try {
    return value.dump(2);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
// The pointer refers into the object itself, so it is valid while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}
}  // namespace

bool isInteger(const Json& value) { return asInteger(value).has_value(); }

std::optional<int64_t> asInteger(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      // Unsigned values need their own check: 9223372036854775808 would turn negative in the cast.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // A float counts when it is whole: 3.0 gives 3, while 3.5 gives nullopt.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // The upper bound is exclusive because 2^63 is exact as a double but one past the largest
    // int64_t.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> asNumber(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  // Integers beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
  return value.get<double>();
}

// An empty array passes, so readObjectList returns an empty vector for it, not nullopt.
bool isObjectList(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

std::optional<std::string> readString(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> readBool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> readInteger(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  return asInteger(*v);
}

std::optional<double> readNumber(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  return asNumber(*v);
}

std::optional<Json> readObject(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

std::optional<std::vector<Json>> readObjectList(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !isObjectList(*v)) return std::nullopt;
  return std::vector<Json>(v->begin(), v->end());
}

}  // namespace vobbin
