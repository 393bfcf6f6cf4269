// Typed JSON readers and serialisers shared by every module.
//
// nlohmann::json keeps object keys sorted at every depth, so compact and
// pretty output both come out with sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vobbin {

using Json = nlohmann::json;

// Containers nested deeper than this are refused when parsing: no document
// of ours comes near it, and copying, dumping or comparing a value recurses
// once per level.
inline constexpr size_t kMaxJsonDepth = 64;

// The largest page message body that is parsed at all; the frame captures of
// the self-test are the largest bodies a page sends.
inline constexpr size_t kPageMessageByteLimit = 4u << 20;

// Parses text; nullopt on any syntax error, on nesting deeper than
// kMaxJsonDepth and on running out of memory (never throws).
std::optional<Json> parseJson(std::string_view text);
// Parses text whose top level must be an object.
std::optional<Json> parseJsonObject(std::string_view text);
// A page message body: nullopt as parseJson, and for a text over
// kPageMessageByteLimit, which is not parsed.
std::optional<Json> parsePageMessage(std::string_view text);

// Serialises without extra whitespace; nullopt when the value holds text
// that is not valid UTF-8 (such a payload is never sent or stored) or memory
// runs out.
std::optional<std::string> toCompactJson(const Json& value);
// Two-space indented, sorted keys; nullopt as above.
std::optional<std::string> toPrettyJson(const Json& value);

// Readers of one member of an object. Each returns nullopt when `object` is
// not an object, the member is absent, or it is of another type. A boolean
// is never a number and a number is never a boolean.
std::optional<std::string> readString(const Json& object, std::string_view key);
std::optional<bool> readBool(const Json& object, std::string_view key);
// A number with an integral value that fits a signed 64-bit integer.
std::optional<int64_t> readInteger(const Json& object, std::string_view key);
// Any number, as a double (may be non-finite only if the JSON held it).
std::optional<double> readNumber(const Json& object, std::string_view key);
std::optional<Json> readObject(const Json& object, std::string_view key);
// An array whose elements are all objects.
std::optional<std::vector<Json>> readObjectList(const Json& object, std::string_view key);

// The same tests applied to a value itself.
bool isInteger(const Json& value);
std::optional<int64_t> asInteger(const Json& value);
std::optional<double> asNumber(const Json& value);
bool isObjectList(const Json& value);

}  // namespace vobbin
