/*
 * Checks JsonValue, the held form of a JSON value, against nlohmann::json. Each case parses the
 * same text twice: through simdjson into a Parsed element, which json::to_held_value turns into a
 * JsonValue, and directly with nlohmann::json::parse. The tests then require the same written
 * text, the same comparison results, the smallest key from first_key, and the same
 * read_lenient_text_value result from both inputs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/json_fields.h"
#include "domain/json_value.h"

namespace vexmoril::test_json_value {
namespace {

// A parsed document that outlives the element taken from it.
struct Parsed {
  // parser is declared before root, so it is built first; root is taken from parser's document and
  // stays usable only while this Parsed lives. value() throws if the text does not parse.
  explicit Parsed(const std::string& text) : root(parser.parse(text).value()) {}
  simdjson::dom::parser parser;
  json::Element root;
};

// The held text must be exactly what the JSON library writes for its own copy
// of the value: records compare and print through it.
TEST(JsonValueTest, HeldTextIsTheWritersText) {
  // Cases cover key order, repeated keys, a long object repeating "h", escapes, 64-bit integer
  // limits, float forms, empty containers and a bare string. nlohmann writes object keys sorted,
  // so the held text must be sorted too.
  const char* const cases[] = {
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2,"b":{"y":[1,{"d":0,"c":0}],"x":null}})",
      R"({"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10,"p":11,"o":12,"n":13,"m":14,"l":15,"k":16,"j":17,"i":18,"h":19,"g":20,"h":21})",
      R"({"B":1,"a":2,"\u00e9":3,"":4})",
      R"(["q\"uote","back\\slash","\b\f\n\r\t","\u0001\u001f\u007f","slash\/","\u00e9\ud83d\ude00"])",
      R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
      R"([1.0,-0.0,0.1,1e300,1.5e-7,123456789.125,2.5E+3])",
      R"([true,false,null,[],{}])",
      R"("just text")",
  };
  for (const char* text : cases) {
    const Parsed parsed(text);
    const JsonValue held = json::to_held_value(parsed.root);
    EXPECT_EQ(held.dump(), nlohmann::json::parse(text).dump()) << text;
    // compact_json writes straight from the parsed element and must give the same text as the held
    // copy.
    EXPECT_EQ(json::compact_json(parsed.root), nlohmann::json::parse(text).dump()) << text;
    // And it reads back as the same value.
    EXPECT_EQ(static_cast<nlohmann::json>(held), nlohmann::json::parse(text)) << text;
  }
}

// Equality is by value, as in nlohmann: integer 1 equals double 1.0, also inside arrays, but null
// never equals 0 or an empty object.
TEST(JsonValueTest, ComparesAsTheLibraryDoes) {
  EXPECT_EQ(JsonValue(1), JsonValue(1.0));
  EXPECT_EQ(JsonValue(nlohmann::json::parse(R"({"a":[1,2.0]})")),
            JsonValue(nlohmann::json::parse(R"({"a":[1.0,2]})")));
  EXPECT_NE(JsonValue(1), JsonValue("1"));
  EXPECT_NE(JsonValue(), JsonValue(0));
  EXPECT_NE(JsonValue(), JsonValue::object());
  EXPECT_EQ(JsonValue(nullptr), JsonValue(nlohmann::json()));
  EXPECT_TRUE(JsonValue().is_null());
  EXPECT_EQ(JsonValue().dump(), "null");
}

// Keys compare as plain strings, so "AAPL" wins over "MSFT". An empty key is still a key, while
// empty objects, arrays, strings and null give nullopt.
TEST(JsonValueTest, FirstKeyIsTheSmallestKeyOfAnObject) {
  const struct {
    const char* json;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"MSFT":{},"AAPL":{"x":1}})", "AAPL"},
      {R"({"a\"b":1,"zz":2})", "a\"b"},
      {R"({"\u00e9":1})", "\u00e9"},
      {R"({"":1})", ""},
      {R"({})", std::nullopt},
      {R"(["AAPL"])", std::nullopt},
      {R"("AAPL")", std::nullopt},
  };
  for (const auto& c : cases) {
    const Parsed parsed(c.json);
    EXPECT_EQ(json::to_held_value(parsed.root).first_key(), c.key) << c.json;
  }
  EXPECT_EQ(JsonValue().first_key(), std::nullopt);
}

// Strings come back unescaped, numbers as written ("12.0" stays "12.0"), objects as compact text
// with sorted keys, and null gives no text.
TEST(JsonValueTest, LenientTextOfAHeldValue) {
  const struct {
    const char* json;
    std::optional<std::string> text;
  } cases[] = {
      {"null", std::nullopt},      {R"("plain")", "plain"},
      {R"("a\"b\\c")", "a\"b\\c"}, {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"12.0", "12.0"},            {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
  };
  for (const auto& c : cases) {
    const Parsed parsed(c.json);
    EXPECT_EQ(json::read_lenient_text_value(json::to_held_value(parsed.root)), c.text) << c.json;
    EXPECT_EQ(json::read_lenient_text_value(nlohmann::json::parse(c.json)), c.text) << c.json;
  }
}

// Indexing a null value makes it an object. The second assignment to "b" replaces its value, and
// the written text lists "a" first.
TEST(JsonValueTest, MembersSetByHand) {
  JsonValue value;
  value["b"] = 1;
  value["a"] = "x";
  value["b"] = JsonValue::array();
  EXPECT_EQ(value.dump(), R"({"a":"x","b":[]})");
  const nlohmann::json copy = value;
  EXPECT_EQ(copy, nlohmann::json::parse(R"({"a":"x","b":[]})"));
}

}  // namespace
}  // namespace vexmoril::test_json_value
