/*
 * Tests dispatch_ws_message, which turns an envelope read by read_ws_envelope (type, accountId,
 * body) into one WsMessage alternative. Each test builds the envelope text with envelope(), runs
 * it through dispatch(), which also collects the stderr lines the dispatcher writes, and then
 * looks at the result through as<T>. The cases fix several rules: type text must match exactly,
 * and an unreadable body falls back to message::Other with the body untouched plus a "[ws] Failed
 * to parse" line. They also fix which types log their raw body first, and how orders, market data
 * and short-locate records are derived field by field.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "debug_on.h"
#include "dxtrade/ws/dispatcher.h"
#include "domain/json_fields.h"
#include "split_lines.h"
#include "scoped_env.h"

namespace test_dispatcher {

using namespace vexmoril;
using namespace vexmoril::dxtrade;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using vexmoril::testing::split_lines;

namespace {

// The dispatched message together with the stderr output, split into lines.
struct Dispatched {
  WsMessage message;
  std::vector<std::string> lines;
};

// Reads the envelope from text (it borrows from the reader's document) and
// dispatches it, capturing the lines the dispatcher writes.
Dispatched dispatch(std::string_view envelope_text) {
  // Static, so one reader serves every call. Each read replaces the document the previous envelope
  // borrowed from, so the envelope is dispatched here before the next read.
  static json::TextReader reader;
  auto envelope = read_ws_envelope(reader, envelope_text);
  // A read failure is recorded as a test failure, with the reader's message.
  if (!envelope) ADD_FAILURE() << "envelope: " << envelope.error().message;
  ::testing::internal::CaptureStderr();
  WsMessage message = dispatch_ws_message(std::move(*envelope));
  return {std::move(message), split_lines(::testing::internal::GetCapturedStderr())};
}

// Both account_id and body are pasted in as raw JSON, so text ids must arrive already quoted (for
// example "\"ENV\""). The default "null" gives the envelope a null accountId. The doubled braces
// are fmt escapes.
std::string envelope(std::string_view type, std::string_view body,
                     std::string_view account_id = "null") {
  return fmt::format(R"({{"type":"{}","accountId":{},"body":{}}})", type, account_id, body);
}

// On a mismatch, records the actual variant index and returns a static default-constructed T, so
// the caller's later checks still run.
template <class T>
const T& as(const Dispatched& d) {
  const T* value = std::get_if<T>(&d.message);
  if (value == nullptr) {
    ADD_FAILURE() << "variant index " << d.message.index();
    static const T empty{};
    return empty;
  }
  return *value;
}

// Compares the body as parsed JSON, so key order and spacing in the expected text do not matter.
void expect_other(const Dispatched& d, std::string_view type, std::string_view body) {
  const auto& other = as<message::Other>(d);
  EXPECT_EQ(other.type, type);
  EXPECT_EQ(other.body, nlohmann::json::parse(body));
}

// --- type tests ----------------------------------------------------------------------

struct TypeCase {
  const char* type;
  const char* body;
  // The position of the expected alternative in WsMessage.
  std::size_t index;  // WsMessage alternative
};

// The four short-locate update, quote, status and request types all share alternative 10.
// SHORT_LOCATE_ORDER has its own alternative, 11.
TEST(DispatchTypes, EachTypeTextSelectsItsVariant) {
  const TypeCase cases[] = {
      {"ACCOUNTS", "{}", 0},
      {"ACCOUNT_SWITCHED", "{}", 1},
      {"ACCOUNT_METRICS", R"({"allMetrics":{}})", 2},
      {"ORDERS", "[]", 3},
      {"POSITIONS", "[]", 4},
      {"INSTRUMENTS", "[]", 5},
      {"QUOTE", "[]", 6},
      {"TRADE", "[]", 7},
      {"SUMMARY", "[]", 8},
      {"SHORT_LOCATE_DESTINATIONS", "{}", 9},
      {"SHORT_LOCATE_UPDATE", R"({"id":"x"})", 10},
      {"SHORT_LOCATE_QUOTE", R"({"id":"x"})", 10},
      {"SHORT_LOCATE_STATUS", R"({"id":"x"})", 10},
      {"SHORT_LOCATE_REQUEST", R"({"id":"x"})", 10},
      {"SHORT_LOCATE_ORDER", "[]", 11},
      {"KEVR_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{}})", 12},
      {"USER_SETTINGS", R"({"settings":{}})", 13},
  };
  for (const TypeCase& c : cases) {
    EXPECT_EQ(dispatch(envelope(c.type, c.body)).message.index(), c.index) << c.type;
  }
}

// Matching is exact and case-sensitive, so lowercase text, padding, near names and the empty
// string all become Other. The body keeps its values, including null and mixed arrays, and no line
// is written.
TEST(DispatchTypes, OnlyTheExactTextMatchesAndOthersAreKeptUntouched) {
  for (const char* type : {"orders", "ORDERS ", " ORDERS", "ORDER", "SHORT_LOCATE_ORDERS", ""}) {
    const Dispatched d = dispatch(envelope(type, R"({"b":[1,2.5,"x"],"a":null})"));
    expect_other(d, type, R"({"a":null,"b":[1,2.5,"x"]})");
    EXPECT_THAT(d.lines, IsEmpty()) << type;
  }
}

// --- account text and account messages ---------------------------------------------

TEST(DispatchAccounts, AccountSwitchedTakesOnlyAStringMemberOfTheBody) {
  // Each body is paired with the account text it should give. A non-string, null or absent member,
  // or a body that is not an object, gives empty text.
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"accountId":"123"})", "123"},
      {R"({"accountId":123})", ""},
      {R"({"accountId":null})", ""},
      {R"({"other":"123"})", ""},
      {"null", ""},
      {R"(["123"])", ""},
      {R"({"accountId":"first","accountId":"last"})", "last"},
  };
  // The line "[ws] ACCOUNT_SWITCHED to " is written even when the account text is empty. With a
  // repeated key, the last value wins.
  for (const auto& c : cases) {
    // The envelope's own accountId plays no part.
    const Dispatched d = dispatch(envelope("ACCOUNT_SWITCHED", c.body, "\"ENV\""));
    EXPECT_EQ(as<message::AccountSwitched>(d).account_id, c.expected) << c.body;
    EXPECT_THAT(d.lines, ElementsAre(std::string("[ws] ACCOUNT_SWITCHED to ") + c.expected));
  }
}

// Account ids may be numbers or strings and are kept as JSON values, so "B" compares against
// nlohmann::json("B").
TEST(DispatchAccounts, AccountsBodyGivesCurrentAndAvailable) {
  const Dispatched d = dispatch(envelope("ACCOUNTS", R"({
      "currentAccount": {"id": 7, "accountCode": "C7", "paperMoney": true},
      "availableAccounts": [{"id": 7}, {"id": "B"}]})"));
  const auto& accounts = as<message::Accounts>(d);
  ASSERT_TRUE(accounts.current.has_value());
  EXPECT_EQ(accounts.current->accountCode, "C7");
  ASSERT_EQ(accounts.available.size(), 2u);
  EXPECT_EQ(accounts.available[1].id, nlohmann::json("B"));
  EXPECT_THAT(d.lines, IsEmpty());

  // An empty object is read as no current account and an empty available list, not as a failure.
  const Dispatched empty = dispatch(envelope("ACCOUNTS", "{}"));
  EXPECT_FALSE(as<message::Accounts>(empty).current.has_value());
  EXPECT_THAT(as<message::Accounts>(empty).available, IsEmpty());
}

// Each unreadable body gives message::Other with the body untouched and exactly one line. The
// prefix of that line differs: the routing and settings failures lack the word "body:". An array
// body for ACCOUNTS reports its length, here 0.
TEST(DispatchAccounts, UnreadableBodiesGiveTheFailureLineAndTheUntouchedBody) {
  const struct {
    const char* type;
    const char* body;
    const char* line;
  } cases[] = {
      {"ACCOUNTS", R"({"availableAccounts":[{"accountCode":"x"}]})",
       "[ws] Failed to parse ACCOUNTS body: missing field `id`"},
      {"ACCOUNTS", "[]",
       "[ws] Failed to parse ACCOUNTS body: invalid length 0, expected struct AccountsBody with 2 "
       "elements"},
      {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":"1"}})",
       "[ws] Failed to parse ACCOUNT_METRICS body: invalid type: string \"1\""},
      {"INSTRUMENTS", R"({"id":1})", "[ws] Failed to parse INSTRUMENTS body: invalid type: map"},
      {"KEVR_DEFAULT_BROKERAGE_ROUTING", "{}",
       "[ws] Failed to parse KEVR_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`"},
      {"KEVR_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A":{"STOCK":1}}})",
       "[ws] Failed to parse KEVR_DEFAULT_BROKERAGE_ROUTING: invalid type: integer `1`"},
      {"USER_SETTINGS", "{}", "[ws] Failed to parse USER_SETTINGS: missing field `settings`"},
      {"USER_SETTINGS", R"({"settings":{"k":2}})", "[ws] Failed to parse USER_SETTINGS: invalid type"},
  };
  for (const auto& c : cases) {
    const Dispatched d = dispatch(envelope(c.type, c.body));
    expect_other(d, c.type, c.body);
    ASSERT_EQ(d.lines.size(), 1u) << c.type << " " << c.body;
    EXPECT_THAT(d.lines[0], StartsWith(c.line));
  }
}

// A missing body member is treated as a null body, so INSTRUMENTS fails expecting a sequence.
TEST(DispatchAccounts, AbsentBodyFailsLikeNull) {
  const Dispatched d = dispatch(R"({"type":"INSTRUMENTS"})");
  expect_other(d, "INSTRUMENTS", "null");
  EXPECT_THAT(d.lines, ElementsAre("[ws] Failed to parse INSTRUMENTS body: invalid type: null, "
                                   "expected a sequence"));
}

// Unlike a parse failure, ACCOUNT_METRICS without allMetrics, or with a null allMetrics, quietly
// becomes Other with no line. An empty allMetrics gives default metrics, and the numeric account
// 42 becomes the text "42".
TEST(DispatchAccounts, MetricsWithoutAllMetricsAreOtherWithoutALine) {
  for (const char* body : {"{}", R"({"allMetrics":null})"}) {
    const Dispatched d = dispatch(envelope("ACCOUNT_METRICS", body));
    expect_other(d, "ACCOUNT_METRICS", body);
    EXPECT_THAT(d.lines, IsEmpty());
  }
  const Dispatched d = dispatch(envelope("ACCOUNT_METRICS", R"({"allMetrics":{}})", "42"));
  EXPECT_EQ(as<message::AccountMetrics>(d).metrics, AccountMetrics{});
  EXPECT_EQ(as<message::AccountMetrics>(d).account_id, "42");
}

// Account text rule: a string is unquoted, null gives empty text, and any other JSON is dumped. So
// 42.0 stays "42.0", true stays "true", and an object is dumped with sorted keys. A missing
// accountId also gives empty text.
TEST(DispatchAccounts, AccountTextFollowsThePlainTextRule) {
  const struct {
    const char* account_id;
    const char* text;
  } cases[] = {{"42", "42"}, {"\"A-1\"", "A-1"}, {"null", ""}, {"42.0", "42.0"},
               {"-5", "-5"},  {"true", "true"},  {R"({"b":1,"a":2})", R"({"a":2,"b":1})"}};
  for (const auto& c : cases) {
    const Dispatched d = dispatch(envelope("POSITIONS", "[]", c.account_id));
    EXPECT_EQ(as<message::Positions>(d).account_id, c.text) << c.account_id;
  }
  EXPECT_EQ(as<message::Positions>(dispatch(R"({"type":"POSITIONS","body":[]})")).account_id, "");
}

// The routes line prints the nested map in a spaced style. The settings line reports only a key
// count.
TEST(DispatchAccounts, RoutesAndSettingsAreReadWithTheirLines) {
  const Dispatched routes = dispatch(envelope(
      "KEVR_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":"SMART"}}})"));
  EXPECT_EQ(as<message::DefaultRoutes>(routes).routes.at("A1").at("STOCK"), "SMART");
  EXPECT_THAT(routes.lines, ElementsAre(R"([ws] DEFAULT_ROUTES: {"A1": {"STOCK": "SMART"}})"));

  const Dispatched none = dispatch(envelope("USER_SETTINGS", R"({"settings":{}})"));
  EXPECT_THAT(as<message::UserSettings>(none).settings, IsEmpty());
  EXPECT_THAT(none.lines, ElementsAre("[ws] USER_SETTINGS: 0 keys"));

  // A parsed body holds each key once: the repeated one keeps its last value.
  const Dispatched repeated = dispatch(envelope(
      "USER_SETTINGS", R"({"settings":{"a":"1"},"settings":{"b":"2","b":"3","c":"4"}})"));
  // The last "settings" wins as a whole, so "a" is gone, and its repeated "b" keeps "3". That
  // leaves 2 keys.
  EXPECT_EQ(as<message::UserSettings>(repeated).settings,
            (std::map<std::string, std::string>{{"b", "3"}, {"c", "4"}}));
  EXPECT_THAT(repeated.lines, ElementsAre("[ws] USER_SETTINGS: 2 keys"));
}

// --- orders and positions -----------------------------------------------------------

Order first_order(std::string_view order_json, std::string_view account_id = "null") {
  const Dispatched d = dispatch(envelope("ORDERS", fmt::format("[{}]", order_json), account_id));
  const auto& orders = as<message::Orders>(d).orders;
  if (orders.size() != 1) {
    ADD_FAILURE() << "orders: " << orders.size();
    return {};
  }
  return orders[0];
}

// The envelope account is used only when the order's own account is missing or null and the
// envelope text is non-empty. An explicit "" in the order is kept as is.
TEST(DispatchOrders, AccountIsFilledFromTheEnvelope) {
  EXPECT_EQ(first_order("{}", "42").account, "42");
  EXPECT_EQ(first_order("{}", "null").account, std::nullopt);
  EXPECT_EQ(first_order("{}", "\"\"").account, std::nullopt);
  EXPECT_EQ(first_order(R"({"account":""})", "42").account, "");
  EXPECT_EQ(first_order(R"({"account":null})", "42").account, "42");
  EXPECT_EQ(as<message::Orders>(dispatch(envelope("ORDERS", "[]", "42"))).account_id, "42");
}

// With no side given, a numeric quantity decides it: negative gives SELL, and zero or positive
// gives BUY. A non-numeric quantity is ignored, so no side is set. An explicit side wins even when
// it is empty.
TEST(DispatchOrders, SideComesFromTheQuantitySign) {
  const struct {
    const char* order;
    std::optional<std::string> side;
  } cases[] = {
      {R"({"quantity":-5})", "SELL"},
      {R"({"quantity":0})", "BUY"},
      {R"({"quantity":3.5})", "BUY"},
      {"{}", std::nullopt},
      {R"({"quantity":"5"})", std::nullopt},  // lenient: no quantity, so no side
      {R"({"side":"SELL","quantity":5})", "SELL"},
      {R"({"side":"","quantity":-5})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_order(c.order).side, c.side) << c.order;
}

// The smallest key is taken in byte order, so "B" beats "b". An empty or non-object instruments
// gives nothing, and an explicit instrument wins.
TEST(DispatchOrders, InstrumentIsTheSmallestKeyOfInstruments) {
  const struct {
    const char* order;
    std::optional<std::string> instrument;
  } cases[] = {
      {R"({"instruments":{"B":{},"A":{}}})", "A"},
      {R"({"instruments":{"b":1,"B":2}})", "B"},
      {R"({"instruments":{}})", std::nullopt},
      {R"({"instruments":["A"]})", std::nullopt},
      {R"({"instruments":"A"})", std::nullopt},
      {R"({"instrument":"MSFT","instruments":{"A":{}}})", "MSFT"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_order(c.order).instrument, c.instrument) << c.order;
}

// tif is copied from timeInForce only when tif is absent.
TEST(DispatchOrders, TifAndTimeTextsAreFilledIn) {
  const Order gtc = first_order(R"({"timeInForce":"GTC"})");
  EXPECT_EQ(gtc.tif, "GTC");
  EXPECT_EQ(gtc.timeInForce, "GTC");
  EXPECT_EQ(first_order(R"({"tif":"DAY","timeInForce":"GTC"})").tif, "DAY");
  EXPECT_EQ(first_order("{}").tif, std::nullopt);

  // issueTime comes from createdTime, and transactionTime from lastFillTime before modifiedTime,
  // both in milliseconds, so 86400000 gives one day after the epoch. -1000 gives one second before
  // the epoch, while -1 and the int64 maximum give empty text. Times already present as text are
  // kept.
  const struct {
    const char* order;
    std::optional<std::string> issue;
    std::optional<std::string> transaction;
  } cases[] = {
      {R"({"createdTime":1700000000123})", "2023-11-14T22:13:20Z", std::nullopt},
      {R"({"lastFillTime":86400000,"modifiedTime":0})", std::nullopt, "1970-01-02T00:00:00Z"},
      {R"({"modifiedTime":0})", std::nullopt, "1970-01-01T00:00:00Z"},
      {R"({"modifiedTime":-1000})", std::nullopt, "1969-12-31T23:59:59Z"},
      {R"({"createdTime":-1,"modifiedTime":9223372036854775807})", "", ""},
      {R"({"issueTime":"kept","createdTime":0,"transactionTime":"x","lastFillTime":0})", "kept",
       "x"},
  };
  for (const auto& c : cases) {
    const Order o = first_order(c.order);
    EXPECT_EQ(o.issueTime, c.issue) << c.order;
    EXPECT_EQ(o.transactionTime, c.transaction) << c.order;
  }
}

// The raw line comes first and is a compact dump with sorted keys. Orders keep body order, and the
// numeric orderId 1 becomes the text "1".
TEST(DispatchOrders, OrdersKeepBodyOrderAndTheRawLineComesFirst) {
  const std::string body = R"([{"orderId":1,"b":2,"a":1},{"orderId":"2"}])";
  const Dispatched d = dispatch(envelope("ORDERS", body, "7"));
  const auto& orders = as<message::Orders>(d).orders;
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].orderId, "1");
  EXPECT_EQ(orders[1].orderId, "2");
  EXPECT_THAT(d.lines, ElementsAre(R"([ws] ORDERS raw body: [{"a":1,"b":2,"orderId":1},{"orderId":"2"}])"));
}

// For ORDERS and POSITIONS the raw line is always written, then the failure line. One bad element
// fails the whole list, which comes back as Other.
TEST(DispatchOrders, UnreadableListsGiveRawLineFailureLineAndOther) {
  const struct {
    const char* type;
    const char* body;
    const char* failure;
  } cases[] = {
      {"ORDERS", R"({"orderId":1})", "[ws] Failed to parse ORDERS body: invalid type: map"},
      {"ORDERS", R"([{"orderId":1},{"version":"3"}])", "[ws] Failed to parse ORDERS body: invalid type: string \"3\""},
      {"ORDERS", R"([{},"x"])", "[ws] Failed to parse ORDERS body: invalid type: string \"x\", expected struct Order"},
      {"POSITIONS", R"([{"quantity":"10"}])", "[ws] Failed to parse POSITIONS body: invalid type: string \"10\""},
      {"POSITIONS", "7", "[ws] Failed to parse POSITIONS body: invalid type: integer `7`, expected a sequence"},
  };
  for (const auto& c : cases) {
    const Dispatched d = dispatch(envelope(c.type, c.body, "1"));
    expect_other(d, c.type, c.body);
    ASSERT_EQ(d.lines.size(), 2u) << c.body;
    EXPECT_EQ(d.lines[0], fmt::format("[ws] {} raw body: {}", c.type,
                                      nlohmann::json::parse(c.body).dump()));
    EXPECT_THAT(d.lines[1], StartsWith(c.failure));
  }
}

// positionKey's numeric instrumentId becomes the text "42". Unlike orders, a position's accountId
// is not filled from the envelope.
TEST(DispatchOrders, PositionsAreTakenAsRead) {
  const Dispatched d = dispatch(envelope(
      "POSITIONS", R"([{"uid":"u1","positionKey":{"instrumentId":42}}])", "\"ACC\""));
  const auto& positions = as<message::Positions>(d);
  EXPECT_EQ(positions.account_id, "ACC");
  ASSERT_EQ(positions.positions.size(), 1u);
  EXPECT_EQ(positions.positions[0].positionKey->instrumentId, "42");
  EXPECT_EQ(positions.positions[0].accountId, std::nullopt);
  EXPECT_EQ(positions.positions[0].symbol, std::nullopt);
}

// --- market data --------------------------------------------------------------------

TEST(DispatchMarketData, QuotesBecomeUpdatesAndElementsWithoutSymbolAreDropped) {
  // The second and third elements lack a symbol or have a null one, so they are dropped and the
  // rest keep their order.
  const Dispatched d = dispatch(envelope(
      "QUOTE", R"([{"symbol":"AAPL","bid":1.5,"markPrice":1.6,"date":5000},{"bid":2},)"
               R"({"symbol":null,"ask":1},{"symbol":"X","bid":5}])"));
  const auto& updates = as<message::Quote>(d).updates;
  ASSERT_EQ(updates.size(), 2u);
  // bid, markPrice and date land in the first, third and fourth members. The absent ask leaves the
  // second member empty.
  EXPECT_EQ(updates[0], (PriceUpdate{1.5, std::nullopt, 1.6, 5000, "AAPL"}));
  EXPECT_EQ(updates[1], (PriceUpdate{5.0, std::nullopt, std::nullopt, std::nullopt, "X"}));
  EXPECT_THAT(d.lines, IsEmpty());

  EXPECT_THAT(as<message::Quote>(dispatch(envelope("QUOTE", "[]"))).updates, IsEmpty());
}

TEST(DispatchMarketData, TradesGiveLastAndTimeOnly) {
  // A trade's last fills the same member as a quote's markPrice, and time fills the fourth member.
  // volume and quantity are ignored.
  const Dispatched d = dispatch(envelope(
      "TRADE", R"([{"symbol":"T","last":10,"volume":5},{"symbol":"U","last":1.25,"time":7,"quantity":3}])"));
  const auto& updates = as<message::Trade>(d).updates;
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0], (PriceUpdate{std::nullopt, std::nullopt, 10.0, std::nullopt, "T"}));
  EXPECT_EQ(updates[1], (PriceUpdate{std::nullopt, std::nullopt, 1.25, 7, "U"}));
}

// Summaries are read in full, so bad field types still fail, but they never give price updates or
// lines.
TEST(DispatchMarketData, SummariesAreCheckedButGiveNoUpdates) {
  for (const char* body :
       {"[]", R"([{"symbol":"S","dayHigh":2,"dayLow":1,"dayOpen":1.5,"dayClosePrice":1.8,)"
              R"("prevDayClose":1.7,"openInterest":10,"quantity":4}])"}) {
    const Dispatched d = dispatch(envelope("SUMMARY", body));
    EXPECT_THAT(as<message::Summary>(d).updates, IsEmpty());
    EXPECT_THAT(d.lines, IsEmpty());
  }
}

// Integer fields reject floating point, so a date of 1.7e12 fails even though its value is whole.
TEST(DispatchMarketData, UnreadableMarketBodiesAreOther) {
  const struct {
    const char* type;
    const char* body;
    const char* line;
  } cases[] = {
      {"QUOTE", R"({"symbol":"A"})", "[ws] Failed to parse QUOTE body: invalid type: map"},
      {"QUOTE", R"([{"symbol":"A","date":1.7e12}])", "[ws] Failed to parse QUOTE body: invalid type: floating point"},
      {"TRADE", R"([{"symbol":"A","last":"1"}])", "[ws] Failed to parse TRADE body: invalid type: string"},
      {"SUMMARY", R"([{"openInterest":1.5}])", "[ws] Failed to parse SUMMARY body: invalid type: floating point"},
      {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})",
       "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    const Dispatched d = dispatch(envelope(c.type, c.body));
    expect_other(d, c.type, c.body);
    ASSERT_EQ(d.lines.size(), 1u) << c.body;
    EXPECT_THAT(d.lines[0], StartsWith(c.line));
  }
}

// Destination codes keep the order they were sent in. An array body is read as an empty list
// rather than a failure.
TEST(DispatchMarketData, DestinationsKeepTheirOrder) {
  EXPECT_EQ(as<message::ShortLocateDestinations>(
                dispatch(envelope("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["B","A"]})")))
                .destinations,
            (std::vector<std::string>{"B", "A"}));
  EXPECT_THAT(as<message::ShortLocateDestinations>(
                  dispatch(envelope("SHORT_LOCATE_DESTINATIONS", "[]")))
                  .destinations,
              IsEmpty());
}

// --- short-locate -------------------------------------------------------------------

// The current time as the dispatcher writes it, to within the test's run time.
bool is_now(const std::string& text) {
  // Floors to whole seconds and accepts now or any of the 5 seconds before it, so a slow test run
  // still matches.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int back = 0; back <= 5; ++back) {
    if (format_utc_timestamp(now - std::chrono::seconds(back)) == text) return true;
  }
  return false;
}

// Record 0: orderId -7 becomes "-7" and LOCATE_FILLED maps to Accepted. Its expiresIn gives no
// expires_at, and the missing createdTime falls back to the current time. Record 1: without
// expiresIn, expires_at is empty text, and createdTime 1000 ms is one second after the epoch.
// Record 2: createdTime -5 falls back to now. The raw line dumps sorted keys, so expiresIn comes
// first.
TEST(DispatchShortLocate, OrderRecordsBecomeRequests) {
  const Dispatched d = dispatch(envelope("SHORT_LOCATE_ORDER", R"([
      {"orderId":-7,"state":"LOCATE_FILLED","offerQuantity":0,"symbol":"GME","provider":"P1",
       "requestedQuantity":100,"offerPrice":0.5,"totalPrice":12.5,"expiresIn":86400000},
      {"orderId":8,"offerQuantity":100,"createdTime":1000},
      {"orderId":9,"offerQuantity":1,"expiresIn":86400000,"createdTime":-5}])"));
  const auto& requests = as<message::ShortLocateOrders>(d).requests;
  ASSERT_EQ(requests.size(), 3u);

  EXPECT_EQ(requests[0].id, "-7");
  EXPECT_EQ(requests[0].status, ShortLocateStatus::Accepted);
  EXPECT_EQ(requests[0].expires_at, std::nullopt);
  EXPECT_TRUE(is_now(requests[0].created_at)) << requests[0].created_at;
  EXPECT_EQ(requests[0].quantity, 0);
  EXPECT_EQ(requests[0].symbol, "GME");
  EXPECT_EQ(requests[0].destination, "P1");
  EXPECT_EQ(requests[0].requested_quantity, 100);
  EXPECT_EQ(requests[0].rate, 0.5);
  EXPECT_EQ(requests[0].total_cost, 12.5);

  EXPECT_EQ(requests[1].expires_at, "");
  EXPECT_EQ(requests[1].created_at, "1970-01-01T00:00:01Z");
  EXPECT_EQ(requests[1].status, ShortLocateStatus::Pending);
  EXPECT_EQ(requests[1].quantity, 100);

  EXPECT_EQ(requests[2].expires_at, "1970-01-02T00:00:00Z");
  EXPECT_TRUE(is_now(requests[2].created_at));

  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_THAT(d.lines[0], StartsWith("[ws] SHORT_LOCATE_ORDER raw body: [{\"expiresIn\":86400000,"));
}

TEST(DispatchShortLocate, OrderStatesFollowTheTable) {
  // Matching is exact. DECLINED, lowercase and empty states all fall back to Pending.
  const std::pair<const char*, ShortLocateStatus> cases[] = {
      {"PRICE_INQUIRED", ShortLocateStatus::Pending},
      {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
      {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
      {"LOCATE_FILLED", ShortLocateStatus::Accepted},
      {"REJECTED", ShortLocateStatus::Failed},
      {"EXPIRED", ShortLocateStatus::Expired},
      {"DECLINED", ShortLocateStatus::Pending},
      {"expired", ShortLocateStatus::Pending},
      {"", ShortLocateStatus::Pending},
  };
  for (const auto& [state, status] : cases) {
    const Dispatched d = dispatch(
        envelope("SHORT_LOCATE_ORDER", fmt::format(R"([{{"orderId":1,"state":"{}"}}])", state)));
    EXPECT_EQ(as<message::ShortLocateOrders>(d).requests.at(0).status, status) << state;
  }
}

// One bad record turns the whole list into Other, after the raw line. orderId is required and must
// be an integer, and a null symbol is rejected.
TEST(DispatchShortLocate, OneBadOrderRecordFailsTheWholeList) {
  const struct {
    const char* body;
    const char* line;
  } cases[] = {
      {R"([{"orderId":1},{"symbol":"X"}])",
       "[ws] Failed to parse SHORT_LOCATE_ORDER body: missing field `orderId`"},
      {R"([{"orderId":1,"symbol":null}])", "[ws] Failed to parse SHORT_LOCATE_ORDER body: invalid type: null"},
      {R"([{"orderId":7.0}])", "[ws] Failed to parse SHORT_LOCATE_ORDER body: invalid type: floating point"},
      {R"({"orderId":1})", "[ws] Failed to parse SHORT_LOCATE_ORDER body: invalid type: map"},
  };
  for (const auto& c : cases) {
    const Dispatched d = dispatch(envelope("SHORT_LOCATE_ORDER", c.body));
    expect_other(d, "SHORT_LOCATE_ORDER", c.body);
    ASSERT_EQ(d.lines.size(), 2u) << c.body;
    EXPECT_THAT(d.lines[0], StartsWith("[ws] SHORT_LOCATE_ORDER raw body: "));
    EXPECT_THAT(d.lines[1], StartsWith(c.line));
  }
}

// Dispatches body as the given short-locate type and returns the converted request, or a default
// one if the type did not convert.
ShortLocateRequest update(std::string_view body, std::string_view type = "SHORT_LOCATE_UPDATE") {
  const Dispatched d = dispatch(envelope(type, body));
  return as<message::ShortLocateUpdate>(d).request;
}

TEST(DispatchShortLocate, UpdateIdsAndFigures) {
  // id is preferred, and requestId is used when id is missing or null.
  EXPECT_EQ(update(R"({"requestId":"r1"})").id, "r1");
  EXPECT_EQ(update(R"({"id":"i1","requestId":"r1"})").id, "i1");
  EXPECT_EQ(update(R"({"id":null,"requestId":"r1"})").id, "r1");

  // With no totalCost, the cost is availableQuantity times rate: 200 × 0.05 = 10. Here quantity
  // becomes the requested amount.
  const ShortLocateRequest offer =
      update(R"({"id":"a","quantity":300,"availableQuantity":200,"rate":0.05})");
  EXPECT_EQ(offer.requested_quantity, 300);
  EXPECT_EQ(offer.quantity, 200);
  EXPECT_DOUBLE_EQ(offer.rate, 0.05);
  EXPECT_DOUBLE_EQ(offer.total_cost, 10.0);

  // ratePerShare overrides rate: 200 × 0.04 = 8.
  const ShortLocateRequest per_share =
      update(R"({"id":"a","quantity":300,"availableQuantity":200,"rate":0.05,"ratePerShare":0.04})");
  EXPECT_DOUBLE_EQ(per_share.rate, 0.04);
  EXPECT_DOUBLE_EQ(per_share.total_cost, 8.0);

  EXPECT_DOUBLE_EQ(
      update(R"({"id":"a","quantity":300,"availableQuantity":200,"rate":0.05,"totalCost":12})")
          .total_cost,
      12.0);

  // With no quantities, the offered quantity and cost are 0, and expires_at is empty text.
  const ShortLocateRequest bare_rate = update(R"({"id":"a","rate":0.05})");
  EXPECT_EQ(bare_rate.quantity, 0);
  EXPECT_DOUBLE_EQ(bare_rate.total_cost, 0.0);
  EXPECT_EQ(bare_rate.expires_at, "");

  // requestedQuantity takes precedence over quantity and also becomes the offered quantity, so the
  // cost is 50 × 1 = 50.
  const ShortLocateRequest requested = update(R"({"id":"a","requestedQuantity":50,"quantity":9,"ratePerShare":1})");
  EXPECT_EQ(requested.requested_quantity, 50);
  EXPECT_EQ(requested.quantity, 50);
  EXPECT_DOUBLE_EQ(requested.total_cost, 50.0);

  // With no rate, no offer is read: quantity counts only as requested, the offer figures stay
  // zero, and expiresAt is dropped.
  const ShortLocateRequest no_offer =
      update(R"({"id":"a","symbol":"S","destination":"D","quantity":5,"expiresAt":"later"})");
  EXPECT_EQ(no_offer.expires_at, std::nullopt);
  EXPECT_EQ(no_offer.requested_quantity, 5);
  EXPECT_EQ(no_offer.symbol, "S");
  EXPECT_EQ(no_offer.destination, "D");
  EXPECT_EQ(no_offer.quantity, 0);
  EXPECT_EQ(no_offer.rate, 0.0);
  EXPECT_EQ(no_offer.total_cost, 0.0);
}

TEST(DispatchShortLocate, UpdateTimes) {
  // expiresAt text wins over expirationTime in milliseconds. For createdTime, -1 and the int64
  // maximum give empty text, -1000 gives one second before the epoch, and null falls back to now.
  const struct {
    const char* body;
    std::optional<std::string> expires;
    std::optional<std::string> created;  // none: the current time
  } cases[] = {
      {R"({"id":"a","rate":1,"expirationTime":0})", "1970-01-01T00:00:00Z", std::nullopt},
      {R"({"id":"a","rate":1,"expiresAt":"as sent","expirationTime":0})", "as sent", std::nullopt},
      {R"({"id":"a","createdTime":-1})", std::nullopt, ""},
      {R"({"id":"a","createdTime":-1000})", std::nullopt, "1969-12-31T23:59:59Z"},
      {R"({"id":"a","createdTime":9223372036854775807})", std::nullopt, ""},
      {R"({"id":"a","createdTime":null})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ShortLocateRequest r = update(c.body);
    EXPECT_EQ(r.expires_at, c.expires) << c.body;
    if (c.created) {
      EXPECT_EQ(r.created_at, *c.created) << c.body;
    } else {
      EXPECT_TRUE(is_now(r.created_at)) << c.body << " " << r.created_at;
    }
  }
}

TEST(DispatchShortLocate, UpdateStatusesFollowTheTable) {
  // Matching is exact, so lowercase or unknown text, and a missing status, give Pending.
  const std::pair<const char*, ShortLocateStatus> cases[] = {
      {"PENDING", ShortLocateStatus::Pending},     {"SUBMITTED", ShortLocateStatus::Pending},
      {"PROCESSING", ShortLocateStatus::Pending},  {"QUOTED", ShortLocateStatus::Quoted},
      {"OFFER", ShortLocateStatus::Quoted},        {"AVAILABLE", ShortLocateStatus::Quoted},
      {"ACCEPTED", ShortLocateStatus::Accepted},   {"FILLED", ShortLocateStatus::Accepted},
      {"CONFIRMED", ShortLocateStatus::Accepted},  {"DECLINED", ShortLocateStatus::Declined},
      {"REJECTED_BY_USER", ShortLocateStatus::Declined},
      {"EXPIRED", ShortLocateStatus::Expired},     {"TIMEOUT", ShortLocateStatus::Expired},
      {"FAILED", ShortLocateStatus::Failed},       {"REJECTED", ShortLocateStatus::Failed},
      {"ERROR", ShortLocateStatus::Failed},        {"pending", ShortLocateStatus::Pending},
      {"declined", ShortLocateStatus::Pending},    {"", ShortLocateStatus::Pending},
  };
  for (const auto& [text, status] : cases) {
    EXPECT_EQ(update(fmt::format(R"({{"id":"a","status":"{}"}})", text)).status, status) << text;
  }
  EXPECT_EQ(update(R"({"id":"a"})").status, ShortLocateStatus::Pending);
}

// Every update type logs its raw body first. A body with no id gives a "Failed to convert" line,
// while a numeric id fails parsing. Both come back as Other with the body untouched.
TEST(DispatchShortLocate, AllFourUpdateTypesWriteTheirLines) {
  for (const char* type : {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS",
                           "SHORT_LOCATE_REQUEST"}) {
    const Dispatched ok = dispatch(envelope(type, R"({"requestId":"r","message":"hi"})"));
    EXPECT_EQ(as<message::ShortLocateUpdate>(ok).request.id, "r");
    EXPECT_THAT(ok.lines, ElementsAre(fmt::format(R"([ws] {} raw body: {{"message":"hi","requestId":"r"}})", type)));

    const Dispatched no_id = dispatch(envelope(type, R"({"symbol":"S"})"));
    expect_other(no_id, type, R"({"symbol":"S"})");
    EXPECT_THAT(no_id.lines,
                ElementsAre(fmt::format(R"([ws] {} raw body: {{"symbol":"S"}})", type),
                            fmt::format("[ws] Failed to convert {} body to ShortLocateRequest", type)));

    const Dispatched numeric = dispatch(envelope(type, R"({"id":5})"));
    expect_other(numeric, type, R"({"id":5})");
    ASSERT_EQ(numeric.lines.size(), 2u);
    EXPECT_THAT(numeric.lines[1], StartsWith(fmt::format("[ws] Failed to parse {} body: invalid type: integer `5`", type)));
  }
}

}  // namespace

}  // namespace test_dispatcher
