/*
 * Tests the wire-record layer of the socket client. json_value_to_plain_string turns JSON ids into
 * text, and format_epoch_millis and format_utc_timestamp write ISO-8601 UTC time. read_ws_envelope
 * reads a whole frame piece with a reusable json::TextReader, and the json::Record readers read
 * each body from a parsed value. Records accept either an object or a positional array. The tests
 * check both successful reads and the exact error text, which gains a line and column only when
 * reading starts from raw text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/detail/json_fields_impl.h"
#include "dxtrade/ws/time_text.h"
#include "dxtrade/ws/wire_records.h"
#include "parsed_json.h"

namespace vexmoril::dxtrade::test_wire_records {
namespace {

using Parsed = vexmoril::testing::ParsedJson;
using vexmoril::testing::error_of;

// Parses text, reads it as record and returns error_of's text; the tables use "(no error)" for a
// successful read.
template <class T>
std::string value_error(const json::Record<T>& record, std::string_view text) {
  const Parsed parsed(text);
  return error_of(json::read_from_value(record, parsed.root()));
}

// Strings lose their quotes, null becomes empty, and containers are written compact with object
// keys sorted. All three input kinds must give the same text.
TEST(WireRecordsTest, PlainStringOfJsonValues) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {"1234", "1234"},   {"\"1234\"", "1234"}, {"1234.0", "1234.0"},
      {"-5", "-5"},       {"null", ""},         {"true", "true"},
      {"false", "false"}, {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
      {"[\"x\", 1]", "[\"x\",1]"},
  };
  for (const auto& c : cases) {
    const Parsed parsed(c.json);
    EXPECT_EQ(json_value_to_plain_string(parsed.root()), c.text) << c.json;
    EXPECT_EQ(json_value_to_plain_string(json::JsonView(parsed.root())), c.text) << c.json;
    EXPECT_EQ(json_value_to_plain_string(nlohmann::json::parse(c.json)), c.text) << c.json;
  }
  // A default JsonView stands for an absent value and gives an empty string.
  EXPECT_EQ(json_value_to_plain_string(json::JsonView()), "");
}

// Milliseconds are dropped: 1999 gives the first second and 1700000000999 ends at :20. Negative
// times give text only on whole seconds, so -1000 works but -1 and -1001 give "". Years outside
// 0000 to 9999 give "".
TEST(WireRecordsTest, EpochMillisText) {
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1999, "1970-01-01T00:00:01Z"},
      {1700000000999, "2023-11-14T22:13:20Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-86400000, "1969-12-31T00:00:00Z"},
      {-1, ""},
      {-1001, ""},
      {253402300799999, "9999-12-31T23:59:59Z"},
      {253402300800000, ""},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {-62167219201000, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_epoch_millis(c.ms), c.text) << c.ms;
}

// Unlike format_epoch_millis, a time point 1 ms before the epoch rounds down to 23:59:59 instead
// of giving "".
TEST(WireRecordsTest, UtcTimestampText) {
  using namespace std::chrono;
  const struct {
    system_clock::time_point time;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{year{2024} / February / 29} + hours{13} + minutes{5} + seconds{7} + milliseconds{999},
       "2024-02-29T13:05:07Z"},
      {system_clock::time_point{} - milliseconds{1}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.time), c.text);
}

TEST(WireRecordsTest, EnvelopeFromText) {
  // One reader is reused for every read below and in the failure table.
  json::TextReader reader;
  {
    const auto envelope = read_ws_envelope(reader, " {\"accountId\": 42, \"type\": \"ORDERS\", \"body\": []} \n");
    ASSERT_TRUE(envelope) << envelope.error().message;
    EXPECT_EQ(envelope->type, "ORDERS");
    EXPECT_EQ(json::compact_json(envelope->accountId.element()), "42");
    EXPECT_EQ(json::compact_json(envelope->body.element()), "[]");
  }
  {
    // Array form is positional: type, accountId, body.
    const auto envelope = read_ws_envelope(reader, R"(["TRADE", null, [{"symbol":"A"}]])");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->type, "TRADE");
    EXPECT_TRUE(envelope->accountId.present());
    EXPECT_TRUE(envelope->accountId.is_null());
    EXPECT_EQ(envelope->body.to_json(), nlohmann::json::parse(R"([{"symbol":"A"}])"));
  }
  {
    // A short array leaves accountId absent, yet is_null still reports it as null, and the body
    // reads as JSON null.
    const auto envelope = read_ws_envelope(reader, R"(["TRADE"])");
    ASSERT_TRUE(envelope);
    EXPECT_FALSE(envelope->accountId.present());
    EXPECT_TRUE(envelope->accountId.is_null());
    EXPECT_TRUE(envelope->body.is_null());
    EXPECT_EQ(envelope->body.to_json(), nullptr);
  }
  {
    // A repeated key inside the body is no envelope member; reading the body
    // as a parsed value keeps the key's last value.
    const auto envelope = read_ws_envelope(reader, R"({"type":"QUOTE","body":[{"bid":1,"bid":2}]})");
    ASSERT_TRUE(envelope);
    const auto quotes = json::read_list_from_value(quote_wire_record, envelope->body.element());
    ASSERT_TRUE(quotes);
    EXPECT_EQ(quotes->at(0).bid, 2.0);
  }

  // Columns count from 1 on the character where reading stopped. In {"type":"A","type":"B"}, the
  // first 12 characters run through the comma, so the repeated key's closing quote is column 18.
  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      {"[]", "invalid length 0, expected struct WsEnvelope with 3 elements at line 1 column 2"},
      {R"(["T",1,2,3])", "trailing characters at line 1 column 10"},
      {R"({"body":{}})", "missing field `type` at line 1 column 11"},
      {R"({"type":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":"A","type":"B"})", "duplicate field `type` at line 1 column 18"},
      {R"({"body":null,"body":null,"type":"A"})", "duplicate field `body` at line 1 column 19"},
      {R"("ORDERS")", "invalid type: string \"ORDERS\", expected struct WsEnvelope at line 1 column 8"},
      {R"({"type":"A"}1234)", "trailing characters at line 1 column 13"},
  };
  // The same reader must keep working after each failure.
  for (const auto& f : failures) EXPECT_EQ(error_of(read_ws_envelope(reader, f.text)), f.error) << f.text;
}

// The envelope object is one level, so envelope(n) reaches n levels.
TEST(WireRecordsTest, EnvelopeNestingIsLimited) {
  json::TextReader reader;
  const auto envelope = [](std::size_t depth) {
    return "{\"type\":\"X\",\"body\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_ws_envelope(reader, envelope(127)));
  // envelope(128) has a 19-character prefix and then 127 brackets, so the bracket opening level
  // 128 is at column 19 + 127 = 146.
  EXPECT_EQ(error_of(read_ws_envelope(reader, envelope(128))),
            fmt::format("recursion limit exceeded at line 1 column {}", 19 + 127));
  // A scalar inside the deepest container adds no level.
  const auto with_scalar = [](std::size_t depth) {
    return "{\"type\":\"X\",\"body\":" + std::string(depth - 1, '[') + "7" +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_ws_envelope(reader, with_scalar(127)));
  EXPECT_FALSE(read_ws_envelope(reader, with_scalar(128)));
  EXPECT_TRUE(read_ws_envelope(reader, envelope(2)));  // the reader still works afterwards
}

TEST(WireRecordsTest, AccountRecords) {
  const Parsed parsed(R"({"availableAccounts":[{"id":1001,"paperMoney":true},{"id":"ABC","tradeAssetTypes":["STOCK"]},
                          {"id":null,"tradeAssetTypes":null}],
                          "currentAccount":[1001,"D1",false,"CASH",["STOCK","OPTION"],"USD"]})");
  const auto body = json::read_from_value(accounts_body_record, parsed.root()).value();
  ASSERT_EQ(body.availableAccounts.size(), 3u);
  EXPECT_EQ(json_value_to_plain_string(body.availableAccounts[0].id), "1001");
  EXPECT_EQ(body.availableAccounts[0].paperMoney, true);
  EXPECT_EQ(json_value_to_plain_string(body.availableAccounts[1].id), "ABC");
  EXPECT_TRUE(body.availableAccounts[2].id.is_null());
  EXPECT_EQ(body.availableAccounts[2].tradeAssetTypes, std::nullopt);
  ASSERT_TRUE(body.currentAccount);
  EXPECT_EQ(body.currentAccount->accountCode, "D1");
  EXPECT_EQ(body.currentAccount->tradeAssetTypes, (std::vector<std::string>{"STOCK", "OPTION"}));
  EXPECT_EQ(body.currentAccount->currency, "USD");

  // An empty object or a one-element array reads as a default body. availableAccounts may be left
  // out but not given as null, and an empty array is rejected because it holds no elements.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"{}", nullptr},
      {"[null]", nullptr},
      {R"({"currentAccount":null,"availableAccounts":[]})", nullptr},
      {"[]", "invalid length 0, expected struct AccountsBody with 2 elements"},
      {R"({"availableAccounts":null})", "invalid type: null, expected a sequence"},
      {R"({"availableAccounts":[{"id":1},{"accountCode":"x"}]})", "missing field `id`"},
      {R"({"currentAccount":{"id":1,"paperMoney":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"currentAccount":{"id":1,"tradeAssetTypes":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"currentAccount":[]})", "invalid length 0, expected struct DxTradeAccount with 6 elements"},
      {R"({"currentAccount":"D1"})", "invalid type: string \"D1\", expected struct DxTradeAccount"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error(accounts_body_record, c.json), c.error ? c.error : "(no error)") << c.json;
  }
  const Parsed empty("[null]");
  // A null first element reads the same as an absent current account.
  EXPECT_EQ(json::read_from_value(accounts_body_record, empty.root()).value(), AccountsBody{});
}

// Only orderId is required. A member given as null fails when its type is a plain string or number
// but not when it is optional, as with rejectReason.
TEST(WireRecordsTest, ShortLocateOrderPlainMembers) {
  const Parsed only_id(R"({"orderId":7})");
  ShortLocateOrderWire expected;
  expected.orderId = 7;
  EXPECT_EQ(json::read_from_value(short_locate_order_wire_record, only_id.root()).value(), expected);

  const Parsed full(R"([[-7,"A1","D1",1000,"LOCATE_FILLED","AAPL",300,200,0,0.05,0.04,10,"P",5000,null]])");
  const auto orders = json::read_list_from_value(short_locate_order_wire_record, full.root()).value();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].orderId, -7);
  EXPECT_EQ(orders[0].state, "LOCATE_FILLED");
  EXPECT_EQ(orders[0].totalPrice, 10.0);
  EXPECT_EQ(orders[0].expiresIn, 5000);
  EXPECT_EQ(orders[0].rejectReason, std::nullopt);

  const struct {
    const char* json;
    // orderId must be a JSON integer within the signed 64-bit range; 9223372036854775808 is one
    // past the largest.
    const char* error;
  } cases[] = {
      {R"({"orderId":7,"symbol":null})", "invalid type: null, expected a string"},
      {R"({"orderId":7,"createdTime":null})", "invalid type: null, expected i64"},
      {R"({"orderId":7,"offerPrice":null})", "invalid type: null, expected f64"},
      {R"({"orderId":7,"rejectReason":null,"offerPrice":1})", nullptr},
      {R"({"symbol":"AAPL"})", "missing field `orderId`"},
      {R"({"orderId":7.0})", "invalid type: floating point `7.0`, expected i64"},
      {R"({"orderId":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {"[7]", nullptr},
      {"[]", "invalid length 0, expected struct ShortLocateOrderWire with 15 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error(short_locate_order_wire_record, c.json), c.error ? c.error : "(no error)")
        << c.json;
  }
  // One bad element fails the whole list, and the error names the missing field.
  const Parsed list(R"([{"orderId":1},{"symbol":"A"}])");
  EXPECT_EQ(error_of(json::read_list_from_value(short_locate_order_wire_record, list.root())),
            "missing field `orderId`");
}

// A quote accepts up to five positional elements, and also "[]". An integer bid widens to a
// double, but a floating date is rejected even when it has no fraction.
TEST(WireRecordsTest, OptionalMemberRecords) {
  const struct {
    const char* json;
    const char* error;
  } quotes[] = {
      {R"({"date":1.7e12})", "invalid type: floating point `1700000000000.0`, expected i64"},
      {R"({"bid":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"symbol":null,"bid":null,"date":null})", nullptr},
      {"[]", nullptr},
      {R"(["A",1,2,3,4,5])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : quotes) {
    EXPECT_EQ(value_error(quote_wire_record, c.json), c.error ? c.error : "(no error)") << c.json;
  }
  const Parsed integer_bid(R"({"symbol":"AAPL","bid":5,"markPrice":1.6,"date":5000})");
  const auto quote = json::read_from_value(quote_wire_record, integer_bid.root()).value();
  EXPECT_EQ(quote.bid, 5.0);
  EXPECT_EQ(quote.markPrice, 1.6);
  EXPECT_EQ(quote.date, 5000);

  EXPECT_EQ(value_error(trade_wire_record, R"({"volume":"5"})"), "invalid type: string \"5\", expected i64");
  EXPECT_EQ(value_error(summary_wire_record, R"({"openInterest":1.5})"),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(value_error(short_locate_update_body_record, R"({"id":7})"),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(value_error(short_locate_update_body_record, R"({"requestId":"r1","rate":0.05})"), "(no error)");
  EXPECT_EQ(value_error(account_metrics_body_record, R"({"allMetrics":{"equity":"x"}})"),
            "invalid type: string \"x\", expected f64");

  // A null allMetrics gives nullopt, while {} gives metrics with default values.
  const Parsed metrics(R"({"allMetrics":null})");
  EXPECT_EQ(json::read_from_value(account_metrics_body_record, metrics.root()).value().allMetrics,
            std::nullopt);
  const Parsed empty_metrics(R"({"allMetrics":{}})");
  EXPECT_EQ(json::read_from_value(account_metrics_body_record, empty_metrics.root()).value().allMetrics,
            AccountMetrics{});
}

// Text lists and text maps: for a key given more than once, the last value wins.
TEST(WireRecordsTest, TextListsAndMaps) {
  const struct {
    const char* json;
    const char* error;
  } destinations[] = {
      {"{}", nullptr},
      {R"({"destinationCodes":["A","B"]})", nullptr},
      {R"({"destinationCodes":null})", "invalid type: null, expected a sequence"},
      {R"({"destinationCodes":["A",1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : destinations) {
    EXPECT_EQ(value_error(short_locate_destinations_body_record, c.json), c.error ? c.error : "(no error)")
        << c.json;
  }

  const struct {
    const char* json;
    const char* error;
  } settings[] = {
      {R"({"settings":{}})", nullptr},
      {R"({"settings":{"a":"1","a":"2"}})", nullptr},
      {R"({"settings":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"settings":[]})", "invalid type: sequence, expected a map"},
      {R"({"settings":null})", "invalid type: null, expected a map"},
      {"{}", "missing field `settings`"},
      {"[]", "invalid length 0, expected struct UserSettingsBody with 1 element"},
  };
  for (const auto& c : settings) {
    EXPECT_EQ(value_error(user_settings_body_record, c.json), c.error ? c.error : "(no error)") << c.json;
  }
  const Parsed repeated(R"({"settings":{"a":"1","b":"x","a":"2"}})");
  EXPECT_EQ(json::read_from_value(user_settings_body_record, repeated.root()).value().settings,
            (json::TextMap{{"a", "2"}, {"b", "x"}}));
  // Only a key's last value must be a string; the error names the first key,
  // in document order, whose last value is not.
  const Parsed replaced(R"({"settings":{"a":1,"b":"x","a":"2"}})");
  EXPECT_EQ(json::read_from_value(user_settings_body_record, replaced.root()).value().settings,
            (json::TextMap{{"a", "2"}, {"b", "x"}}));
  // For {"a":1,"b":2,"b":3,"a":"x","c":4}, the last values are a="x", b=3 and c=4. b is the first
  // key in document order whose last value is not a string, so 3 is named. In the last row, b ends
  // as "y" and a's 1 is reported.
  const struct {
    const char* json;
    const char* error;
  } last_counts[] = {
      {R"({"settings":{"a":"1","a":2}})", "invalid type: integer `2`, expected a string"},
      {R"({"settings":{"a":1,"b":2,"a":"x"}})", "invalid type: integer `2`, expected a string"},
      {R"({"settings":{"a":1,"b":2,"b":3,"a":"x","c":4}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"settings":{"b":2,"a":1,"b":"y"}})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : last_counts) {
    EXPECT_EQ(value_error(user_settings_body_record, c.json), c.error) << c.json;
  }
  // Inner maps of the routes keep the same rule.
  EXPECT_EQ(value_error(default_routes_body_record,
                        R"({"defaultRoutes":{"A":{"S":1},"B":{"S":"R"},"A":{"S":"R"}}})"),
            "(no error)");
  // Within A, S ends as "R", while within B, S ends as 2, so B's value is named.
  EXPECT_EQ(value_error(default_routes_body_record,
                        R"({"defaultRoutes":{"A":{"S":1,"S":"R"},"B":{"S":"R","S":2}}})"),
            "invalid type: integer `2`, expected a string");

  const struct {
    const char* json;
    const char* error;
  } routes[] = {
      {R"({"defaultRoutes":{"A1":{"STOCK":"R1"},"A2":{}}})", nullptr},
      {R"({"defaultRoutes":{"A1":{"STOCK":1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"defaultRoutes":{"A1":"R1"}})", "invalid type: string \"R1\", expected a map"},
      {R"({"defaultRoutes":[]})", "invalid type: sequence, expected a map"},
      {R"({})", "missing field `defaultRoutes`"},
      {R"([])", "invalid length 0, expected struct DefaultRoutesBody with 1 element"},
  };
  for (const auto& c : routes) {
    EXPECT_EQ(value_error(default_routes_body_record, c.json), c.error ? c.error : "(no error)") << c.json;
  }
  // Positional form: the single element is the defaultRoutes map.
  const Parsed route(R"([{"A1":{"STOCK":"R1","OPTION":"R2"}}])");
  EXPECT_EQ(json::read_from_value(default_routes_body_record, route.root()).value().defaultRoutes,
            (json::TextMapOfMaps{{"A1", {{"STOCK", "R1"}, {"OPTION", "R2"}}}}));
}

// Reads the suggestion reply straight from text. Ids may be numbers or strings and are turned into
// text, and an empty object gives no id.
TEST(WireRecordsTest, SuggestResponseFromText) {
  const auto reply = read_suggest_response(
      R"({"suggests":[{"id":123,"name":"Apple","description":null,"type":"STOCK"},{"id":"AAPL"},{}]})");
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->suggests.size(), 3u);
  EXPECT_EQ(json_value_to_plain_string(*reply->suggests[0].id), "123");
  EXPECT_EQ(reply->suggests[0].name, "Apple");
  EXPECT_EQ(reply->suggests[0].description, std::nullopt);
  EXPECT_EQ(json_value_to_plain_string(*reply->suggests[1].id), "AAPL");
  EXPECT_EQ(reply->suggests[2].id, std::nullopt);

  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", nullptr},
      {"[]", nullptr},
      {R"({"suggests":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"suggests":[{"name":"a","name":"b"}]})", "duplicate field `name` at line 1 column 31"},
      {R"([[],[]])", "trailing characters at line 1 column 5"},
      {" \n ", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
               "literal at line 2 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_suggest_response(c.text)), c.error ? c.error : "(no error)") << c.text;
  }
}

}  // namespace
}  // namespace vexmoril::dxtrade::test_wire_records
