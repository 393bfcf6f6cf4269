// Parsing limits and the typed member readers.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace vobbin {
namespace {

// Wraps `inner` in `depth` brackets: nested(2, '[', ']') gives [[1]]. The closing character is
// separate so that a mismatched pair can build malformed text.
std::string nested(size_t depth, char open, char close, const std::string& inner = "1") {
  std::string text(depth, open);
  text += inner;
  text.append(depth, close);
  return text;
}

// Each object level needs a key, which nested() cannot supply: a depth of 2 gives {"a":{"a":1}}.
std::string nestedObjects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text.append(depth, '}');
  return text;
}

// Arrays and objects count towards one shared depth: in "mixed one past" the outer object uses one
// level, so kMaxJsonDepth arrays inside it are one too many. Brackets within a string are text and
// add nothing.
TEST(JsonParse, NestingIsLimited) {
  struct Row {
    const char* what;
    std::string text;
    bool parses;
  } rows[] = {
      {"flat", R"({"a":[1,{"b":null}]})", true},
      {"arrays at the limit", nested(kMaxJsonDepth, '[', ']'), true},
      {"objects at the limit", nestedObjects(kMaxJsonDepth), true},
      {"arrays one past", nested(kMaxJsonDepth + 1, '[', ']'), false},
      {"objects one past", nestedObjects(kMaxJsonDepth + 1), false},
      {"mixed one past", "{\"x\":" + nested(kMaxJsonDepth, '[', ']') + "}", false},
      {"a page message 30,000 deep", "{\"type\":\"save\",\"payload\":" + nested(30000, '[', ']') + "}", false},
      {"a file 200,000 deep", nested(200000, '[', ']'), false},
      {"deep but broken", nested(100, '[', '}'), false},
      {"depth in strings does not count", "[\"" + std::string(500, '[') + "\"]", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parseJson(row.text).has_value(), row.parses) << row.what;
  }
  EXPECT_FALSE(parseJson("{\"a\":1"));
  // Valid JSON, but its root is an array, not an object.
  EXPECT_FALSE(parseJsonObject("[1]"));
  EXPECT_TRUE(parseJsonObject(nestedObjects(kMaxJsonDepth)));
}

TEST(JsonParse, PageMessagesOverTheByteLimitAreNotParsed) {
  // The two quotes count towards the limit, hence the minus 2. The text in `over` has one more
  // letter and so is exactly one byte too long.
  std::string atLimit = "\"" + std::string(kPageMessageByteLimit - 2, 'a') + "\"";
  ASSERT_EQ(atLimit.size(), kPageMessageByteLimit);
  EXPECT_TRUE(parsePageMessage(atLimit));
  std::string over = "\"" + std::string(kPageMessageByteLimit - 1, 'a') + "\"";
  EXPECT_FALSE(parsePageMessage(over));
  EXPECT_TRUE(parseJson(over)) << "the limit is the page messages' own";
  // Page messages keep the general depth limit as well as their own byte limit.
  EXPECT_FALSE(parsePageMessage(nested(kMaxJsonDepth + 1, '[', ']')));
}

TEST(JsonReaders, EachWordAcceptsOnlyItsType) {
  const Json object = Json::parse(R"({
    "true": true, "zero": 0, "one": 1, "half": 0.5, "whole": 2.0, "big": 1e300, "negative": -3,
    "huge": 18446744073709551615, "text": "1", "null": null, "object": {"a": 1}, "list": [{"a": 1}, {}],
    "mixed": [{"a": 1}, 2], "empty": []
  })");
  struct Row {
    const char* key;
    // An integer is judged by value, not by spelling: 2.0 passes and 0.5 does not. 1e300 and
    // 18446744073709551615, which is 2^64 - 1, exceed a signed 64-bit range and are readable as
    // numbers only. Booleans and numbers never stand in for each other. An object list needs every
    // element to be an object, so "mixed" fails while an empty array passes.
    bool string, boolean, integer, number, obj, objectList;
  } rows[] = {
      {"true", false, true, false, false, false, false},
      {"zero", false, false, true, true, false, false},
      {"one", false, false, true, true, false, false},
      {"half", false, false, false, true, false, false},
      {"whole", false, false, true, true, false, false},
      {"big", false, false, false, true, false, false},
      {"negative", false, false, true, true, false, false},
      {"huge", false, false, false, true, false, false},
      {"text", true, false, false, false, false, false},
      {"null", false, false, false, false, false, false},
      {"object", false, false, false, false, true, false},
      {"list", false, false, false, false, false, true},
      {"mixed", false, false, false, false, false, false},
      {"empty", false, false, false, false, false, true},
      {"absent", false, false, false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(readString(object, row.key).has_value(), row.string);
    EXPECT_EQ(readBool(object, row.key).has_value(), row.boolean);
    EXPECT_EQ(readInteger(object, row.key).has_value(), row.integer);
    EXPECT_EQ(readNumber(object, row.key).has_value(), row.number);
    EXPECT_EQ(readObject(object, row.key).has_value(), row.obj);
    EXPECT_EQ(readObjectList(object, row.key).has_value(), row.objectList);
  }
  EXPECT_EQ(readInteger(object, "whole"), 2);
  EXPECT_EQ(readNumber(object, "one"), 1.0);
  // The array does hold a string at index 0, but the key "0" is not taken as an index.
  EXPECT_FALSE(readString(Json::array({"a"}), "0")) << "members of an object only";
}

TEST(JsonWrite, InvalidUtf8IsNotSerialised) {
  // The byte FF cannot occur in UTF-8. Both writers report this through an empty result, not an
  // exception.
  Json value{{"a", std::string("\xff")}};
  EXPECT_FALSE(toCompactJson(value));
  EXPECT_FALSE(toPrettyJson(value));
  // Keys come out sorted at every level, whatever order they were added in, and without
  // whitespace.
  EXPECT_EQ(toCompactJson(Json{{"b", 1}, {"a", Json{{"d", 1}, {"c", 2}}}}), R"({"a":{"c":2,"d":1},"b":1})");
}

}  // namespace
}  // namespace vobbin
