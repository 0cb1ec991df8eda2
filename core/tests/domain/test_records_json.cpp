/*
 * Checks the record readers for orders, positions, instruments and account metrics, both from a
 * simdjson element and from raw text through the _text variants. Results go through error_of,
 * which yields the reader's message or "(no error)", so every error text is fixed word for word.
 * Readers working from an element keep the last of any repeated key. Text readers refuse a
 * repeated declared field and add "at line L column C" to their errors. A record may also be a
 * JSON array read by position, and id fields of any JSON kind become text.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "domain/json_fields.h"
#include "domain/records_json.h"
#include "parsed_json.h"

namespace vexmoril::test_records_json {
namespace {

using Parsed = vexmoril::testing::ParsedJson;
using vexmoril::testing::error_of;

// Every id field turns any JSON kind into text. Strings lose their quotes, numbers keep their
// written form, containers become compact text with sorted keys, and null leaves the field empty.
TEST(RecordsJsonTest, IdsTakeAnyJsonKindAsText) {
  const struct {
    const char* json;
    std::optional<std::string> id;
  } cases[] = {
      {"12345", "12345"},
      {"\"A-7\"", "A-7"},
      {"12345.0", "12345.0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"{\"b\":1,\"a\":[true,null]}", "{\"a\":[true,null],\"b\":1}"},
      {"true", "true"},
      {"[1, 2.5]", "[1,2.5]"},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both id fields get the same literal, so one parse checks both of them.
    const std::string text = std::string("{\"orderId\":") + c.json + ",\"orderChainId\":" + c.json + "}";
    const Parsed parsed(text);
    const auto from_value = read_order(parsed.root());
    ASSERT_TRUE(from_value) << text;
    EXPECT_EQ(from_value->orderId, c.id) << text;
    EXPECT_EQ(from_value->orderChainId, c.id) << text;
    const auto from_text = read_order_text(text);
    ASSERT_TRUE(from_text) << text;
    EXPECT_EQ(from_text->orderId, c.id) << text;

    // The same literal goes into positionKey.instrumentId, one object deeper.
    const std::string key_text = std::string("{\"instrumentId\":") + c.json + "}";
    const Parsed key(std::string("{\"positionKey\":") + key_text + "}");
    const auto position = read_position(key.root());
    ASSERT_TRUE(position) << key_text;
    EXPECT_EQ(position->positionKey->instrumentId, c.id) << key_text;

    // read_lenient_text takes the bare literal. value() requires success even for null, which
    // reads as no text.
    EXPECT_EQ(json::read_lenient_text(c.json).value(), c.id) << c.json;
  }
}

TEST(RecordsJsonTest, LenientTextFailsOnlyOnMalformedText) {
  // Only malformed text is an error. Column 5 is the end of the five-character input, where a
  // value was still expected.
  EXPECT_EQ(error_of(json::read_lenient_text("{\"a\":")),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
            "literal at line 1 column 5");
  // Whitespace around the value is allowed.
  EXPECT_EQ(json::read_lenient_text(" \"x\" ").value(), "x");
}

// Float fields such as quantity, limitPrice and the leg numbers take any kind. Integer fields must
// be JSON integers within i64: "3", 3.0 and 5e2 all fail, and 5e2 is reported as 500.0. String
// fields refuse numbers and maps. legs must be a sequence without null items, and a null field is
// simply absent.
TEST(RecordsJsonTest, OrderFieldKinds) {
  const struct {
    const char* json;
    const char* error;  // nullptr: the order reads
  } cases[] = {
      {R"({"quantity":"100","limitPrice":true,"averagePrice":[1],"filledQuantity":null})", nullptr},
      {R"({"version":"3"})", "invalid type: string \"3\", expected i64"},
      {R"({"version":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"legCount":5e2})", "invalid type: floating point `500.0`, expected i64"},
      {R"({"createdTime":9223372036854775807,"lastFillTime":-9223372036854775808})", nullptr},
      {R"({"createdTime":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"finalStatus":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"account":5})", "invalid type: integer `5`, expected a string"},
      {R"({"tif":{}})", "invalid type: map, expected a string"},
      {R"({"legs":{}})", "invalid type: map, expected a sequence"},
      {R"({"legs":[{"price":true,"legRatio":[2],"quantity":"1.5"}]})", nullptr},
      {R"({"legs":[{"instrument":7}]})", "invalid type: integer `7`, expected a string"},
      {R"({"legs":[null]})", "invalid type: null, expected struct OrderLeg"},
      {R"({"legs":null,"instruments":null})", nullptr},
      {R"("order")", "invalid type: string \"order\", expected struct Order"},
      {R"(17)", "invalid type: integer `17`, expected struct Order"},
      {R"(null)", "invalid type: null, expected struct Order"},
  };
  for (const auto& c : cases) {
    const Parsed parsed(c.json);
    const auto order = read_order(parsed.root());
    // A case without an error expects the "(no error)" text that error_of gives on success.
    EXPECT_EQ(error_of(order), c.error ? c.error : "(no error)") << c.json;
  }

  // A wrong kind in a float field reads as absent, not as an error.
  const Parsed lenient(R"({"quantity":"100","limitPrice":1,"legs":[{"price":true,"legRatio":2}]})");
  const auto order = read_order(lenient.root()).value();
  // The string "100" is not converted to a number.
  EXPECT_EQ(order.quantity, std::nullopt);
  // Integer 1 becomes the double 1.0.
  EXPECT_EQ(order.limitPrice, 1.0);
  ASSERT_TRUE(order.legs);
  EXPECT_EQ(order.legs->at(0).price, std::nullopt);
  EXPECT_EQ(order.legs->at(0).legRatio, 2.0);
}

// Only JSON numbers give a value, from either input type. Numeric-looking strings, "NaN", null,
// booleans and containers give nullopt. The largest u64 becomes its nearest double.
TEST(RecordsJsonTest, LenientNumberTakesOnlyNumbers) {
  const struct {
    const char* json;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 1.5},        {"-3", -3.0},        {"18446744073709551615", 18446744073709551615.0},
      {"\"1.5\"", {}},     {"\"NaN\"", {}},     {"null", {}},
      {"true", {}},        {"[1]", {}},         {"{\"a\":1}", {}},
  };
  for (const auto& c : cases) {
    const Parsed parsed(c.json);
    EXPECT_EQ(json::lenient_number(parsed.root()), c.value) << c.json;
    EXPECT_EQ(json::lenient_number(nlohmann::json::parse(c.json)), c.value) << c.json;
  }
}

// One bad element fails the whole list with that element's own error. Anything other than an array
// fails as not a sequence.
TEST(RecordsJsonTest, ListFailsWhole) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([{"orderId":1},"x"])", "invalid type: string \"x\", expected struct Order"},
      {R"([{"orderId":1},{"version":"3"}])", "invalid type: string \"3\", expected i64"},
      {R"({"orderId":1})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    const Parsed parsed(c.json);
    EXPECT_EQ(error_of(read_orders(parsed.root())), c.error) << c.json;
  }
  // Items may be objects or positional arrays: ["acc","2"] fills account and orderId, and [] gives
  // a default Order.
  const Parsed mixed(R"([{"orderId":1},["acc","2"],[]])");
  const auto orders = read_orders(mixed.root()).value();
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[1].account, "acc");
  EXPECT_EQ(orders[1].orderId, "2");
  EXPECT_EQ(orders[2], Order{});
}

// Position.quantity is strict, unlike Order.quantity, so the string "10" fails as not f64.
// positionKey must be an object or null.
TEST(RecordsJsonTest, PositionFieldKinds) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([{"quantity":"10"}])", "invalid type: string \"10\", expected f64"},
      {R"([{"positionKey":{"positionCode":42}}])", "invalid type: integer `42`, expected a string"},
      {R"([{"positionKey":"k"}])", "invalid type: string \"k\", expected struct PositionKey"},
      {R"([{"quantity":10,"time":5,"takeProfit":{"b":1,"a":2},"stopLoss":null,"positionKey":null}])",
       nullptr},
  };
  for (const auto& c : cases) {
    const Parsed parsed(c.json);
    EXPECT_EQ(error_of(read_positions(parsed.root())), c.error ? c.error : "(no error)") << c.json;
  }
  const Parsed parsed(R"({"quantity":10,"takeProfit":{"b":1,"a":2},"positionKey":{"instrumentId":42}})");
  const auto position = read_position(parsed.root()).value();
  EXPECT_EQ(position.quantity, 10.0);
  // takeProfit is held as a JsonValue, so its text has sorted keys.
  EXPECT_EQ(position.takeProfit->dump(), R"({"a":2,"b":1})");
  // An integer instrumentId becomes text, as order ids do.
  EXPECT_EQ(position.positionKey->instrumentId, "42");
  EXPECT_EQ(position.stopLoss, std::nullopt);
}

// Integer fields here are i32. A float is a type error, while 3000000000 (above 2147483647) and
// -2147483649 (below -2147483648) are value errors. additionalFields must be a map.
TEST(RecordsJsonTest, InstrumentFieldKinds) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"precision":2.0})", "invalid type: floating point `2.0`, expected i32"},
      {R"({"precision":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"currencyPrecision":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"additionalFields":[]})", "invalid type: sequence, expected a map"},
      {R"({"open":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    const Parsed parsed(c.json);
    EXPECT_EQ(error_of(read_instrument(parsed.root())), c.error) << c.json;
  }

  // Within additionalFields a repeated "x" is kept once, with its last value, so two keys remain.
  const Parsed parsed(R"({"precision":-2,"quantityPrecision":2147483647,"pipsSize":1,
                         "additionalFields":{"x":1,"y":{"b":[]},"x":2}})");
  const auto instrument = read_instrument(parsed.root()).value();
  EXPECT_EQ(instrument.precision, -2);
  EXPECT_EQ(instrument.quantityPrecision, 2147483647);
  EXPECT_EQ(instrument.pipsSize, 1.0);
  ASSERT_TRUE(instrument.additionalFields);
  EXPECT_EQ(instrument.additionalFields->size(), 2u);
  EXPECT_EQ(instrument.additionalFields->at("x"), 2);
  // From text too: repeated keys inside a map are not record fields.
  const auto from_text = read_instrument_text(R"({"additionalFields":{"x":1,"x":2}})").value();
  EXPECT_EQ(from_text.additionalFields->at("x"), 2);

  // A null map reads as absent.
  const Parsed null_map(R"({"additionalFields":null})");
  EXPECT_EQ(read_instrument(null_map.root()).value().additionalFields, std::nullopt);
}

TEST(RecordsJsonTest, RepeatedDeclaredKeyFailsFromTextAndKeepsLastFromValue) {
  const struct {
    const char* json;
    const char* text_error;
  } cases[] = {
      {R"({"orderCode":null,"orderCode":null})", "duplicate field `orderCode` at line 1 column 29"},
      {R"({"orderId":1,"x":0,"orderId":"a"})", "duplicate field `orderId` at line 1 column 28"},
      {R"({"quantity":"a","quantity":2})", "duplicate field `quantity` at line 1 column 26"},
      {R"({"legs":[{"price":1,"price":2}]})", "duplicate field `price` at line 1 column 27"},
  };
  for (const auto& c : cases) {
    // The text reader reports the column where the second copy of the key ends. In the first case
    // the second "orderCode" spans columns 19 to 29. The element reader accepts the same texts.
    EXPECT_EQ(error_of(read_order_text(c.json)), c.text_error) << c.json;
    const Parsed parsed(c.json);
    EXPECT_TRUE(read_order(parsed.root())) << c.json;
  }

  // Undeclared keys are skipped however often they come.
  EXPECT_TRUE(read_order_text(R"({"extra":1,"extra":[2],"orderCode":"c"})"));

  // From a parsed value only the last occurrence counts, also when an earlier
  // one would not fit the field.
  const Parsed parsed(R"({"orderCode":"a","version":"x","orderCode":"b","version":3})");
  // The earlier "x" for version is never checked, because the later 3 replaces it.
  const auto order = read_order(parsed.root()).value();
  EXPECT_EQ(order.orderCode, "b");
  EXPECT_EQ(order.version, 3);
  // When the surviving copy is the bad one, the read fails.
  const Parsed last_bad(R"({"version":3,"version":"x"})");
  EXPECT_EQ(error_of(read_order(last_bad.root())), "invalid type: string \"x\", expected i64");

  // The error names the first member, in document order, that no later one
  // replaces, with that member's own value.
  const struct {
    const char* json;
    const char* error;
  } last_counts[] = {
      {R"({"version":"x","legCount":"y","version":1})", "invalid type: string \"y\", expected i64"},
      {R"({"legCount":"y","version":"x"})", "invalid type: string \"y\", expected i64"},
      {R"({"version":"x","legCount":"y","version":"z"})",
       "invalid type: string \"y\", expected i64"},
      {R"({"version":"x","version":"z","legCount":1})", "invalid type: string \"z\", expected i64"},
      {R"({"legs":[{"price":1}],"version":"x","legs":7,"version":2})",
       "invalid type: integer `7`, expected a sequence"},
  };
  // In the third case version's first copy is replaced, so legCount is the earliest member left
  // and its "y" is named rather than "z". In the last case legs 7 and version 2 replace the
  // earlier copies, and only legs fails.
  for (const auto& c : last_counts) {
    const Parsed repeated(c.json);
    EXPECT_EQ(error_of(read_order(repeated.root())), c.error) << c.json;
  }
}

// An array is read by position: index 0 is account, 1 orderId, 10 finalStatus, 13 legs, 16
// orderChainId, 21 remainingQuantity, 23 instruments and 26 lastFillTime, 27 items in all. A leg
// may itself be positional, with instrument first and price third.
TEST(RecordsJsonTest, ArrayFormReadsByPosition) {
  std::string full = "[\"acc\",1,\"code\",2,\"client\",\"act\",1,\"LIMIT\",\"AAPL\",\"WORKING\",false,"
                     "\"BUY\",\"DAY\",[[\"AAPL\",\"OPEN\",1.5]],\"t1\",\"t2\",\"chain\",10,1.5,1.4,3,7,"
                     "\"GTC\",{\"AAPL\":{}},1000,2000,3000";
  const Parsed parsed(full + "]");
  const auto order = read_order(parsed.root()).value();
  EXPECT_EQ(order.account, "acc");
  EXPECT_EQ(order.orderId, "1");
  EXPECT_EQ(order.finalStatus, false);
  ASSERT_TRUE(order.legs);
  EXPECT_EQ(order.legs->at(0).instrument, "AAPL");
  EXPECT_EQ(order.legs->at(0).price, 1.5);
  EXPECT_EQ(order.orderChainId, "chain");
  EXPECT_EQ(order.remainingQuantity, 7.0);
  EXPECT_EQ(order.instruments->dump(), R"({"AAPL":{}})");
  EXPECT_EQ(order.lastFillTime, 3000);

  const Parsed three(R"(["acc",1,"code"])");
  Order expected;
  expected.account = "acc";
  expected.orderId = "1";
  expected.orderCode = "code";
  // A shorter array fills only its leading fields and leaves the rest at their defaults.
  EXPECT_EQ(read_order(three.root()).value(), expected);

  const std::string surplus = full + ",null]";
  const Parsed too_long(surplus);
  // A 28th item is one more than the positional form takes.
  EXPECT_EQ(error_of(read_order(too_long.root())), "invalid length 28, expected fewer elements in array");
  // The text reader stops at the extra item: column size minus 4 is the "n" of the appended null.
  EXPECT_EQ(error_of(read_order_text(surplus)),
            fmt::format("trailing characters at line 1 column {}", surplus.size() - 4));

  // An empty array or an empty object gives a default record.
  const Parsed empty("[]");
  EXPECT_EQ(read_order(empty.root()).value(), Order{});
  EXPECT_EQ(read_instrument_text("{}").value(), Instrument{});
}

TEST(RecordsJsonTest, OptionalAccountMetrics) {
  // A top-level null is a successful read of no metrics, while {} gives default metrics.
  const Parsed null_metrics("null");
  EXPECT_EQ(read_optional_account_metrics(null_metrics.root()).value(), std::nullopt);
  const Parsed empty("{}");
  EXPECT_EQ(read_optional_account_metrics(empty.root()).value(), AccountMetrics{});
  // Twelve positional values: the first is availableFunds and the last is dayOpenPl.
  const Parsed full(R"([1,2,3,4,5,6,7,8,9,10,11,12.5])");
  const auto metrics = read_optional_account_metrics(full.root()).value();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->availableFunds, 1.0);
  EXPECT_EQ(metrics->dayOpenPl, 12.5);
  const Parsed wrong(R"({"equity":"1"})");
  EXPECT_EQ(error_of(read_optional_account_metrics(wrong.root())),
            "invalid type: string \"1\", expected f64");
  const Parsed text("\"m\"");
  EXPECT_EQ(error_of(read_optional_account_metrics(text.root())),
            "invalid type: string \"m\", expected struct AccountMetrics");
}

TEST(RecordsJsonTest, IntegersBeyondSixtyFourBitsAreFloatingValues) {
  // simdjson refuses such literals; the text reader still reads them as doubles.
  const auto order = read_order_text(
      R"({"orderId": 123456789012345678901234567890, "quantity": -99999999999999999999, "account": "9999999999999999999999"})");
  ASSERT_TRUE(order) << order.error().message;
  // The id is read as a double and written in shortest form, while the string account keeps all
  // its digits.
  EXPECT_EQ(order->orderId, "1.2345678901234568e+29");
  EXPECT_EQ(order->quantity, -1e20);
  EXPECT_EQ(order->account, "9999999999999999999999");
  // createdTime needs an i64, so the same double fails. Column 46 is the last of the 30 digits.
  EXPECT_EQ(error_of(read_order_text(R"({"createdTime": 123456789012345678901234567890})")),
            "invalid type: floating point `1.2345678901234568e+29`, expected i64 at line 1 column 46");
}

TEST(RecordsJsonTest, ErrorsFromTextCarryPositions) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\n  \"version\": \"3\"\n}", "invalid type: string \"3\", expected i64 at line 2 column 16"},
      {"{\"legs\": [{}, {\"price\": 1, \"instrument\": [1]}]}",
       "invalid type: sequence, expected a string at line 1 column 42"},
      {"[\"a\", 1, 5]", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"orderId\":}",
       "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 "
       "column 12"},
      {"   ",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at "
       "line 1 column 3"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
           "at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"createdTime\": 1e400}", "number overflow parsing '1e400' at line 1 column 21"},
      {"{\"account\": \"\xff\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff' "
       "at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_order_text(c.text)), c.error) << c.text;
}

TEST(RecordsJsonTest, TextNestingIsLimited) {
  // nested(d) opens d levels: the outer object, the additionalFields object and d - 2 arrays.
  const auto nested = [](std::size_t depth) {
    return std::string("{\"additionalFields\":{\"x\":") + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
  };
  // 127 levels are accepted and 128 are not.
  EXPECT_TRUE(read_instrument_text(nested(127)));
  const std::string too_deep = nested(128);
  // The 25-character prefix ends at the colon before the arrays, so column 151 is the 126th [,
  // which opens level 128.
  EXPECT_EQ(error_of(read_instrument_text(too_deep)),
            fmt::format("recursion limit exceeded at line 1 column {}", 25 + 126));
}

// Every proper prefix of a valid text, the empty one included, must fail with a position in its
// message.
TEST(RecordsJsonTest, EveryCutOfATextFailsWithAPosition) {
  const std::string text =
      "{\"orderId\": 123456789012345678901234567890, \"legs\": [[\"A\", \"OPEN\", 1.5e3]],\n"
      " \"instruments\": {\"b\": [true, null, \"x\\\"|\"]}, \"version\": -4}";
  // The full text must read, so each failure below comes from the cut alone.
  ASSERT_TRUE(read_order_text(text)) << read_order_text(text).error().message;
  for (std::size_t size = 0; size < text.size(); ++size) {
    const auto cut = read_order_text(std::string_view(text).substr(0, size));
    ASSERT_FALSE(cut) << size;
    EXPECT_NE(cut.error().message.find(" at line "), std::string::npos) << cut.error().message;
  }
}

}  // namespace
}  // namespace vexmoril::test_records_json
