/*
 * Tests DxTradeClient's trading, search and account calls against a local scripted server. An
 * order goes out twice with the same JSON text: first to the prospective-metrics pre-check, whose
 * outcome is only logged, then to the order route, whose reply body is the result. The helpers
 * below find and mask the random "gwt-uid-NNNN-" request number so payloads can be compared as
 * exact text. The fixture preloads both order routes, so each test overrides only what it checks.
 * Later tests cover request number derivation, the account switch racing other calls, TLS, and
 * exceptions inside an operation turning into errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "domain/records.h"
#include "dxtrade/auth/header_sets.h"
#include "dxtrade/auth/login.h"
#include "dxtrade/client.h"
#include "dxtrade/request_id.h"
#include "dxtrade_fixture.h"
#include "test_http_server.h"
#include "test_tls.h"

// Designated initializers below leave defaulted members out on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace test_dxtrade_client {

namespace {

using namespace std::chrono_literals;
using vexmoril::BrokerError;
using vexmoril::dxtrade::CookieJar;
using vexmoril::dxtrade::DxTradeClient;
using vexmoril::testing::ClientSettings;
using vexmoril::testing::jar_cookie;
using vexmoril::testing::make_test_client;
using vexmoril::testing::RecordedRequest;
using vexmoril::testing::ScriptedReply;
using vexmoril::testing::split_lines;
using vexmoril::testing::TestHttpServer;
namespace dxtrade = vexmoril::dxtrade;

// Route of the order pre-check. The order itself goes to kOrderPath with the same body.
constexpr const char* kPrecheckPath = "/api/prospectiveMetrics/orders/single";
constexpr const char* kOrderPath = "/api/orders/single";

// The four-digit request number that follows "gwt-uid-" at `at`, if any.
std::optional<int> request_number_at(const std::string& text, std::size_t at) {
  // Needs the literal "gwt-uid-" at `at` plus room for four digits and a dash: 8 + 4 + 1 = 13
  // characters from `at`.
  if (text.compare(at, 8, "gwt-uid-") != 0 || at + 13 > text.size()) return std::nullopt;
  const std::string digits = text.substr(at + 8, 4);
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // A leading zero is rejected, so only 1000 to 9999 qualify, and the digits must be followed by
  // '-'. For example, "gwt-uid-1234-T" gives 1234.
  if (digits[0] == '0' || text[at + 12] != '-') return std::nullopt;
  return std::stoi(digits);
}

// The payload with its random request number replaced by NNNN.
std::string normalised(std::string payload) {
  // Only the first occurrence is masked, and only when it holds a valid number, so a malformed id
  // stays in the text and shows up in the comparison.
  const auto at = payload.find("gwt-uid-");
  if (at != std::string::npos && request_number_at(payload, at)) payload.replace(at + 8, 4, "NNNN");
  return payload;
}

// Checks the 8-4-4-4-12 shape in lower-case hex, with the version digit '4' at index 14 and a
// variant digit of 8, 9, a or b at index 19.
bool is_lower_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Each test starts with both order routes answering 200, so place_order succeeds unless a test
// reroutes one of them.
class DxTradeClientTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.route(kPrecheckPath, ScriptedReply::json(200, R"({"margin":1})"));
    server_.route(kOrderPath, ScriptedReply::json(200, R"({"orderId":42})"));
  }

  // The defaults describe a market buy of 10. Tests set only the fields they vary, through
  // designated initializers.
  struct Order {
    std::string side = "BUY";
    std::string type = "MARKET";
    double quantity = 10;
    std::optional<double> limit;
    std::optional<std::string> position_effect;
    std::optional<std::string> instrument_id;
  };

  // Turns the optional strings into optional views that point into `o`, which outlives the call.
  // The symbol is always AAPL and the time in force DAY.
  vexmoril::Result<std::string> place(DxTradeClient& client, const Order& o) {
    std::optional<std::string_view> effect;
    if (o.position_effect) effect = *o.position_effect;
    std::optional<std::string_view> instrument;
    if (o.instrument_id) instrument = *o.instrument_id;
    return client.place_order("AAPL", o.side, o.type, o.quantity, o.limit, "DAY", effect, instrument);
  }

  TestHttpServer server_;
};

TEST_F(DxTradeClientTest, PlaceOrderSendsSortedPayloadTwiceWithTradingHeaders) {
  auto client = make_test_client(server_);
  testing::internal::CaptureStderr();
  const auto result = place(*client, {});
  const auto lines = split_lines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(result) << result.error().message();
  // The order route's reply body is returned as it is.
  EXPECT_EQ(*result, R"({"orderId":42})");

  const auto precheck = server_.requests_to(kPrecheckPath);
  const auto order = server_.requests_to(kOrderPath);
  ASSERT_EQ(precheck.size(), 1u);
  ASSERT_EQ(order.size(), 1u);
  // Keys are sorted at every level, inside the leg included.
  EXPECT_EQ(normalised(order[0].body),
            R"({"accountId":"12345","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
            R"("orderSide":"BUY","orderType":"MARKET","quantity":10,"requestId":"gwt-uid-NNNN-T","timeInForce":"DAY"})");
  EXPECT_EQ(precheck[0].body, order[0].body);  // same text, same request id
  EXPECT_EQ(order[0].method, "POST");

  // The trading set, exactly, after the agent's own Host and User-Agent.
  const CookieJar jar = {{"sid", "abc"}};
  // Built with the token, tracking id and jar the test client is given, so the order must carry
  // the trading set unchanged.
  const auto expected = dxtrade::auth::trading_headers(server_.base_url(), "tok", "T", jar);
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& header : order[0].headers) {
    if (header.first != "Host" && header.first != "User-Agent" && header.first != "Content-Length") {
      sent.push_back(header);
    }
  }
  EXPECT_EQ(sent, expected);
  // Five head headers, the token and tracking id, eight tail headers and Cookie: 5 + 2 + 8 + 1 =
  // 16.
  ASSERT_EQ(expected.size(), 16u);

  const std::string base = server_.base_url();
  // Four stderr lines: the payload, each POST with its URL and purpose, and the pre-check reply
  // between them.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[order] payload: " + order[0].body);
  EXPECT_EQ(lines[1], "[order] POST " + base + kPrecheckPath + " (pre-check)");
  EXPECT_EQ(lines[2], R"([order] pre-check response: {"margin":1})");
  EXPECT_EQ(lines[3], "[order] POST " + base + kOrderPath + " (order)");
}

// Each case places one order, masks its request number and compares the whole body. payload()
// assembles the expected text in sorted key order, with optional extra fields before orderSide, a
// replacement leg list, an account and a route field.
TEST_F(DxTradeClientTest, PayloadRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string leg = R"([{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}])";
  const auto payload = [&](const std::string& side, const std::string& type, const std::string& quantity,
                           const std::string& extra = "", const std::string& legs = "",
                           const std::string& account = "12345", const std::string& route = "") {
    return R"({"accountId":")" + account + "\"," + route + R"("legs":)" + (legs.empty() ? leg : legs) +
           "," + extra + R"("orderSide":")" + side + R"(","orderType":")" + type + R"(","quantity":)" +
           quantity + R"(,"requestId":"gwt-uid-NNNN-T","timeInForce":"DAY"})";
  };
  const auto with_id = [](const std::string& id) {
    return R"([{"instrumentId":)" + id + R"(,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}])";
  };
  // Only an exact upper-case SELL negates the quantity; other sides send its absolute value. Zero
  // keeps a sign and a decimal point, NaN becomes null, and a huge value saturates at the largest
  // signed 64-bit integer. A limit price goes only with exact LIMIT or STOP_LIMIT. An instrument
  // id is sent as a number only when the whole string parses as a signed 64-bit integer with one
  // optional leading sign; otherwise it is dropped.
  const struct {
    const char* name;
    Order order;
    std::string expected;
    ClientSettings settings = {};
  } cases[] = {
      {"sell is negative", {.side = "SELL"}, payload("SELL", "MARKET", "-10")},
      {"buy is positive", {.quantity = -10}, payload("BUY", "MARKET", "10")},
      {"sell_short is positive", {.side = "SELL_SHORT", .quantity = -3}, payload("SELL_SHORT", "MARKET", "3")},
      {"lower-case sell is positive", {.side = "sell", .quantity = 3}, payload("sell", "MARKET", "3")},
      {"fraction", {.side = "SELL", .quantity = 0.5}, payload("SELL", "MARKET", "-0.5")},
      {"zero", {.quantity = 0}, payload("BUY", "MARKET", "0.0")},
      {"zero sold", {.side = "SELL", .quantity = 0}, payload("SELL", "MARKET", "-0.0")},
      {"not a number", {.quantity = nan}, payload("BUY", "MARKET", "null")},
      {"huge saturates", {.quantity = 1e300}, payload("BUY", "MARKET", "9223372036854775807")},
      {"limit", {.type = "LIMIT", .limit = 150}, payload("BUY", "LIMIT", "10", R"("limitPrice":150.0,)")},
      {"stop limit", {.type = "STOP_LIMIT", .limit = 149.5},
       payload("BUY", "STOP_LIMIT", "10", R"("limitPrice":149.5,)")},
      {"limit not finite", {.type = "LIMIT", .limit = nan}, payload("BUY", "LIMIT", "10", R"("limitPrice":null,)")},
      {"limit without price", {.type = "LIMIT"}, payload("BUY", "LIMIT", "10")},
      {"stop drops price", {.type = "STOP", .limit = 150}, payload("BUY", "STOP", "10")},
      {"lower-case limit drops price", {.type = "limit", .limit = 150}, payload("BUY", "limit", "10")},
      {"instrument id", {.instrument_id = "12345"}, payload("BUY", "MARKET", "10", "", with_id("12345"))},
      {"plus sign", {.instrument_id = "+7"}, payload("BUY", "MARKET", "10", "", with_id("7"))},
      {"leading zeros", {.instrument_id = "007"}, payload("BUY", "MARKET", "10", "", with_id("7"))},
      {"negative id", {.instrument_id = "-3"}, payload("BUY", "MARKET", "10", "", with_id("-3"))},
      {"lowest id", {.instrument_id = "-9223372036854775808"},
       payload("BUY", "MARKET", "10", "", with_id("-9223372036854775808"))},
      {"empty id", {.instrument_id = ""}, payload("BUY", "MARKET", "10")},
      {"blank before digits", {.instrument_id = " 5"}, payload("BUY", "MARKET", "10")},
      {"trailing letter", {.instrument_id = "12a"}, payload("BUY", "MARKET", "10")},
      {"lone sign", {.instrument_id = "+"}, payload("BUY", "MARKET", "10")},
      {"two signs", {.instrument_id = "+-5"}, payload("BUY", "MARKET", "10")},
      {"out of range", {.instrument_id = "9223372036854775808"}, payload("BUY", "MARKET", "10")},
      {"closing", {.position_effect = "CLOSING"},
       payload("BUY", "MARKET", "10", "", R"([{"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}])")},
      {"no account", {}, payload("BUY", "MARKET", "10", "", "", ""), {.account_id = std::nullopt}},
      {"default route", {}, payload("BUY", "MARKET", "10", "", "", "12345", R"("additionalParameters":{"DXBRO_ROUTING":"SMART"},)"),
       {.default_stock_route = "SMART"}},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    // A fresh client for each case, so its settings apply: no account id gives an empty accountId
    // string, and a default stock route adds additionalParameters.
    auto client = make_test_client(server_, c.settings);
    testing::internal::CaptureStderr();
    const auto result = place(*client, c.order);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << c.name;
    const auto order = server_.requests_to(kOrderPath);
    ASSERT_EQ(order.size(), 1u) << c.name;
    EXPECT_EQ(normalised(order[0].body), c.expected) << c.name;
    // A dropped instrument id or limit price writes no line of its own.
    EXPECT_EQ(split_lines(err).size(), 4u) << c.name;
  }
}

TEST_F(DxTradeClientTest, PrecheckFailureIsReportedAndOrderStillSent) {
  // A pre-check error is logged with its URL and status code and does not stop the order.
  server_.route(kPrecheckPath, ScriptedReply::text(500, "oops"));
  auto client = make_test_client(server_);
  testing::internal::CaptureStderr();
  const auto result = place(*client, {});
  const auto lines = split_lines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"orderId":42})");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "[order] pre-check failed (continuing): " + server_.base_url() + kPrecheckPath +
                          ": status code 500");
  // The order's POST line still follows the failure line.
  EXPECT_EQ(lines[3].rfind("[order] POST ", 0), 0u);
}

TEST_F(DxTradeClientTest, PrecheckReplyIsCutTo500Characters) {
  // 1990 characters of x come first, so cutting at 500 characters leaves only x in the logged
  // line.
  std::string long_reply(1990, 'x');
  long_reply += "\xc3\xa9" "0123456789";  // multibyte characters count as one each
  server_.route(kPrecheckPath, ScriptedReply::text(200, long_reply));
  auto client = make_test_client(server_);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(place(*client, {}));
  const auto lines = split_lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "[order] pre-check response: " + std::string(500, 'x'));
}

TEST_F(DxTradeClientTest, RefusedOrderFailsWithStatusUrlAndBody) {
  // Unlike a pre-check failure, a refused order fails the call with status, full URL and body.
  server_.route(kOrderPath, ScriptedReply::text(400, "bad order"));
  auto client = make_test_client(server_);
  testing::internal::CaptureStderr();
  const auto result = place(*client, {});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BrokerError::http("HTTP 400 from " + server_.base_url() + kOrderPath + ": bad order"));
}

// Each order draws its own number, and each must lie between 1000 and 9999 and be followed by
// "-T".
TEST_F(DxTradeClientTest, RequestNumbersAreDrawnPerOrder) {
  auto client = make_test_client(server_);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(place(*client, {}));
  testing::internal::GetCapturedStderr();
  const auto orders = server_.requests_to(kOrderPath);
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& order : orders) {
    const auto at = order.body.find(R"("requestId":"gwt-uid-)");
    ASSERT_NE(at, std::string::npos) << order.body;
    // The quoted "requestId":" part is 13 characters, so at + 13 lands on "gwt-uid-".
    const auto n = request_number_at(order.body, at + 13);
    ASSERT_TRUE(n) << order.body;
    EXPECT_GE(*n, 1000);
    EXPECT_LE(*n, 9999);
    // Another 13 characters skip "gwt-uid-NNNN-", leaving T and the closing quote.
    EXPECT_EQ(order.body.compare(at + 13 + 13, 2, "T\""), 0) << order.body;
  }
}

// request_number reads the 16 bytes as one big-endian integer and returns 1000 plus its value
// modulo 9000. For all bytes 0xff that is 1000 + 7455 = 8455.
TEST(RequestIdTest, NumberIsBigEndianValueModulo9000) {
  dxtrade::Uuid zero{};
  EXPECT_EQ(dxtrade::request_number(zero), 1000);
  dxtrade::Uuid ones;
  ones.fill(0xff);
  EXPECT_EQ(dxtrade::request_number(ones), 8455);  // (2^128 - 1) mod 9000 = 7455
  const dxtrade::Uuid mixed = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(dxtrade::request_number(mixed), 5215);
  // format_uuid writes lower-case hex in 8-4-4-4-12 groups.
  EXPECT_EQ(dxtrade::format_uuid(mixed), "01234567-89ab-cdef-0123-456789abcdef");

  // random_uuid sets the version nibble to 4 and the top two variant bits to 10.
  const auto uuid = dxtrade::random_uuid();
  EXPECT_EQ(uuid[6] >> 4, 4);
  EXPECT_EQ(uuid[8] & 0xc0, 0x80);
}

// cancel_order sends a DELETE with the account and order chain in the query and no body. It uses
// the account passed in.
TEST_F(DxTradeClientTest, CancelOrderUsesGivenAccount) {
  server_.route("/api/orders/cancel", ScriptedReply::text(200, "cancelled"));
  auto client = make_test_client(server_);
  const auto result = client->cancel_order("999", "chain-1");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "cancelled");
  const auto recorded = server_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].request_line, "DELETE /api/orders/cancel?accountId=999&orderChainId=chain-1 HTTP/1.1");
  EXPECT_EQ(recorded[0].body, "");

  // A 404 fails with the full URL, query included.
  server_.route("/api/orders/cancel", ScriptedReply::text(404, "no such order"));
  const auto missing = client->cancel_order("999", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), BrokerError::http("HTTP 404 from " + server_.base_url() +
                                               "/api/orders/cancel?accountId=999&orderChainId=x: no such order"));
}

// positionKey holds accountId only when the client has an account, then positionCode and symbol.
// requestId is "gwt-uid-", the number, a dash and a lower-case version 4 UUID.
TEST_F(DxTradeClientTest, ClosePositionBodyKeepsDeclaredOrder) {
  server_.route("/api/positions/close", ScriptedReply::text(200, "closed"));
  const struct {
    std::optional<std::string> account;
    std::string key;
  } cases[] = {
      {"12345", R"("accountId":"12345","positionCode":"P1","symbol":"AAPL")"},
      {std::nullopt, R"("positionCode":"P1","symbol":"AAPL")"},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    auto client = make_test_client(server_, {.account_id = c.account});
    const auto result = client->close_position("P1", "AAPL");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "closed");
    const auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    // {"positionKey":{KEY},"requestId":"gwt-uid-NNNN-UUID"}
    const std::string& body = recorded[0].body;
    const std::string head = R"({"positionKey":{)" + c.key + R"(},"requestId":")";
    // The head, then 13 characters of "gwt-uid-NNNN-", 36 of UUID, and the closing quote and
    // brace.
    ASSERT_EQ(body.size(), head.size() + 13 + 36 + 2) << body;
    EXPECT_EQ(body.substr(0, head.size()), head);
    EXPECT_TRUE(request_number_at(body, head.size())) << body;
    EXPECT_TRUE(is_lower_uuid_v4(std::string_view(body).substr(head.size() + 13, 36))) << body;
    EXPECT_EQ(body.substr(body.size() - 2), "\"}");
  }
}

// A successful switch makes the new id active and adds the reply's cookie to the client's jar.
TEST_F(DxTradeClientTest, SwitchAccountReplacesActiveAccount) {
  server_.route("/api/accounts/switch", ScriptedReply::text(200, "").header("Set-Cookie", "acct=2"));
  auto client = make_test_client(server_);
  server_.route("/api/orders/cancel", ScriptedReply::text(200, "ok"));
  ASSERT_TRUE(client->switch_account("777"));
  EXPECT_EQ(client->account_id(), "777");
  // The switch reply's cookie joins the jar: the next call carries both.
  ASSERT_TRUE(client->cancel_order("777", "c"));
  EXPECT_THAT(jar_cookie(server_.requests_to("/api/orders/cancel").at(0)),
              testing::AnyOf("sid=abc; acct=2", "acct=2; sid=abc"));

  // A refusal is only reported; the new id is still made active.
  server_.route("/api/accounts/switch", ScriptedReply::text(403, "denied"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client->switch_account("888"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[auth] switch_account got 403 for account 888: denied\n");
  EXPECT_EQ(client->account_id(), "888");
}

// When the switch request cannot be sent, the error is Http and the old account stays active.
TEST_F(DxTradeClientTest, FailedSwitchKeepsActiveAccount) {
  std::uint16_t port = 0;
  {
    TestHttpServer gone;
    port = gone.port();
  }
  auto client = make_test_client("http://127.0.0.1:" + std::to_string(port), {.account_id = "12345"});
  const auto result = client->switch_account("999");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<BrokerError::Http>());
  EXPECT_EQ(client->account_id(), "12345");
}

// The switch holds the jar for its whole request, so a call that starts
// meanwhile goes out with the switch reply's cookies.
TEST_F(DxTradeClientTest, CallDuringSwitchWaitsForItsCookies) {
  // The switch reply is delayed by 200 ms, and its Set-Cookie replaces sid.
  server_.route("/api/accounts/switch", vexmoril::testing::Handler([](const RecordedRequest&) {
                  std::this_thread::sleep_for(200ms);
                  return ScriptedReply::text(200, "").header("Set-Cookie", "sid=switched");
                }));
  server_.route("/api/orders/cancel", ScriptedReply::text(200, "ok"));
  auto client = make_test_client(server_);
  std::thread switcher([&] { EXPECT_TRUE(client->switch_account("2")); });
  // Waits until the switch request has arrived, so the cancel starts while the switch still holds
  // the jar.
  ASSERT_TRUE(server_.wait_for_requests(1, 30s));
  ASSERT_TRUE(client->cancel_order("2", "c"));
  switcher.join();
  const auto cancel = server_.requests_to("/api/orders/cancel");
  ASSERT_EQ(cancel.size(), 1u);
  // Only the switch's value: sid was replaced, not added to.
  EXPECT_EQ(jar_cookie(cancel[0]), "sid=switched");
}

// Through the Broker interface: the name is "dxtrade", positions and open orders are empty lists,
// and a call still succeeds after disconnect.
TEST_F(DxTradeClientTest, ListsNameAndDisconnect) {
  server_.route("/api/orders/cancel", ScriptedReply::text(200, "ok"));
  auto client = make_test_client(server_);
  vexmoril::Broker& broker = *client;
  EXPECT_EQ(broker.name(), "dxtrade");
  EXPECT_EQ(broker.positions().value().size(), 0u);
  EXPECT_EQ(broker.open_orders().value().size(), 0u);
  broker.disconnect();
  EXPECT_TRUE(broker.cancel_order("1", "2"));
}

// Hits come from the suggests array, or from arrays nested in a top-level array, kept in order. A
// non-string id is written as compact JSON with sorted keys, 1.5e2 becomes "150.0", and a null id
// leaves the field empty. An object without suggests, or an empty array, gives no hits.
TEST_F(DxTradeClientTest, SuggestSymbolsReadsHitsInOrder) {
  const struct {
    const char* reply;
    std::vector<vexmoril::SymbolSuggestion> expected;
  } cases[] = {
      {R"({"suggests":[{"id":123,"name":"Apple","description":null,"type":"STOCK"}]})",
       {{"123", "Apple", std::nullopt, "STOCK"}}},
      {R"( {"other":1,"suggests":[{"id":"AAPL"},{"name":"no id"},{"id":null},{"id":[1,{"b":2,"a":true}]},{"id":1.5e2}]} )",
       {{"AAPL", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "no id", std::nullopt, std::nullopt},
        {},
        {R"([1,{"a":true,"b":2}])", std::nullopt, std::nullopt, std::nullopt},
        {"150.0", std::nullopt, std::nullopt, std::nullopt}}},
      {"{}", {}},
      {"[]", {}},
      {R"([[{"id":7,"name":"x"}]])", {{"7", "x", std::nullopt, std::nullopt}}},
  };
  for (const auto& c : cases) {
    server_.route("/api/suggest", ScriptedReply::json(200, c.reply));
    auto client = make_test_client(server_);
    const auto result = client->suggest_symbols("app");
    ASSERT_TRUE(result) << c.reply << ": " << result.error().message();
    EXPECT_EQ(*result, c.expected) << c.reply;
  }
  const auto recorded = server_.requests_to("/api/suggest");
  ASSERT_FALSE(recorded.empty());
  // The query goes in text=, and the search carries the CSRF token.
  EXPECT_EQ(recorded[0].request_line, "GET /api/suggest?text=app HTTP/1.1");
  EXPECT_EQ(recorded[0].value("X-CSRF-Token"), "tok");
}

// Replies of the wrong shape fail as InvalidData with the "Failed to read JSON: " prefix: suggests
// as null, a repeated key, blank text, an array holding a non-array, invalid UTF-8, a fractional
// precision, or HTML. message_part is a word the message must also contain.
TEST_F(DxTradeClientTest, BadRepliesFailAsInvalidData) {
  const struct {
    const char* path;
    const char* reply;
    const char* message_part;
  } cases[] = {
      {"/api/suggest", R"({"suggests":null})", "sequence"},
      {"/api/suggest", R"({"suggests":[{"name":"a","name":"b"}]})", "name"},
      {"/api/suggest", "   ", "line"},
      {"/api/suggest", R"([[],1])", "line"},
      {"/api/suggest", "\xff", "line"},
      {"/api/instruments/info", R"({"id":1001,"precision":2.5})", "line"},
      {"/api/instruments/info", "<html>", "line"},
  };
  auto client = make_test_client(server_);
  for (const auto& c : cases) {
    server_.route(c.path, ScriptedReply::json(200, c.reply));
    const BrokerError error = std::string(c.path) == "/api/suggest"
                                  ? client->suggest_symbols("x").error()
                                  : client->instrument_info("x").error();
    const auto* io = error.get_if<BrokerError::Io>();
    ASSERT_NE(io, nullptr) << c.reply << ": " << error.message();
    EXPECT_EQ(io->error.kind, vexmoril::IoErrorKind::InvalidData);
    EXPECT_EQ(io->error.message.rfind("Failed to read JSON: ", 0), 0u) << io->error.message;
    EXPECT_NE(io->error.message.find(c.message_part), std::string::npos) << io->error.message;
  }
}

// A reply body that stops arriving is a read error of the body, with the
// time-out's own text, for every call that reads the reply.
TEST_F(DxTradeClientTest, BodyThatStopsArrivingIsAnIoError) {
  vexmoril::net::HttpAgentOptions options;
  // Long enough for the status and headers on a loaded machine.
  options.request_timeout = 1s;
  auto client = make_test_client(server_, {}, vexmoril::net::make_http_agent(options));
  // Keeps only the error, so calls with different success types fit one table.
  const auto error_of = [](const auto& result) -> std::optional<BrokerError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const struct {
    const char* path;
    std::function<std::optional<BrokerError>()> call;
  } cases[] = {
      {"/api/suggest", [&] { return error_of(client->suggest_symbols("a")); }},
      {"/api/instruments/info", [&] { return error_of(client->instrument_info("A")); }},
      {"/api/orders/cancel", [&] { return error_of(client->cancel_order("1", "2")); }},
      {"/api/positions/close", [&] { return error_of(client->close_position("P", "A")); }},
      {kOrderPath, [&] { return error_of(place(*client, {})); }},
  };
  for (const auto& c : cases) {
    // One body that both the suggest and the instrument info readers accept. stall_after = 3 stops
    // it early, so every call hits the time-out while reading.
    ScriptedReply stalled = ScriptedReply::json(200, R"({"suggests":[],"id":1})");
    stalled.stall_after = 3;
    server_.route(c.path, stalled);
    testing::internal::CaptureStderr();
    const auto error = c.call();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(error) << c.path;
    const auto* io = error->get_if<BrokerError::Io>();
    ASSERT_NE(io, nullptr) << c.path << ": " << error->message();
    EXPECT_EQ(io->error.kind, vexmoril::IoErrorKind::TimedOut) << c.path;
    EXPECT_THAT(io->error.message, testing::HasSubstr("timed out")) << c.path;
  }
}

TEST_F(DxTradeClientTest, InstrumentInfoReadsTheRecord) {
  server_.route("/api/instruments/info",
                ScriptedReply::json(200, R"({"id":1001,"symbol":"AAPL","precision":2,"open":true,"extra":[1]})"));
  auto client = make_test_client(server_);
  const auto instrument = client->instrument_info("BRK B");
  ASSERT_TRUE(instrument) << instrument.error().message();
  EXPECT_EQ(instrument->id, "1001");
  // Symbol is percent-encoded, and the request adds timezoneOffset=-300 and withExDividends=true.
  EXPECT_EQ(instrument->symbol, "AAPL");  // not checked against the symbol asked for
  EXPECT_EQ(instrument->precision, 2);
  EXPECT_EQ(instrument->open, true);
  const auto recorded = server_.requests_to("/api/instruments/info");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "/api/instruments/info?symbol=BRK%20B&timezoneOffset=-300&withExDividends=true");
}

TEST_F(DxTradeClientTest, StatusErrorsOfSearchAndInfo) {
  server_.route("/api/suggest", ScriptedReply::text(404, "nothing here"));
  auto client = make_test_client(server_);
  const auto search = client->suggest_symbols("q");
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error(), BrokerError::http("HTTP 404 from " + server_.base_url() + "/api/suggest?text=q: nothing here"));
  // This path has no route in this test, so the server's own 404 reply, with body "not found", is
  // what gets quoted.
  const auto info = client->instrument_info("Q");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(),
            BrokerError::http("HTTP 404 from " + server_.base_url() +
                              "/api/instruments/info?symbol=Q&timezoneOffset=-300&withExDividends=true: not found"));
}

// The same calls over TLS, trusting the test CA through SSL_CERT_FILE.
TEST(DxTradeHttpsTest, LoginAndTradingCallsOverTls) {
  const auto certificates = vexmoril::testing::TestCertificates::make();
  // Set for the test's scope so the agent trusts the test CA.
  vexmoril::testing::ScopedEnv bundle("SSL_CERT_FILE", certificates.ca_bundle.string());
  TestHttpServer server(certificates);
  server.route("/", ScriptedReply::text(200, R"(<meta name="csrf" content="tls-tok">)").header("Set-Cookie", "sid=s"));
  server.route("/api/auth/login", ScriptedReply::json(200, R"({"loginInfoTO":{"successful":true}})"));
  server.route("/api/suggest", ScriptedReply::json(200, R"({"suggests":[{"id":1,"name":"A"}]})"));
  server.route("/api/shortlocate/issue", ScriptedReply::text(403, "no"));
  server.route(kPrecheckPath, ScriptedReply::json(200, "{}"));
  server.route(kOrderPath, ScriptedReply::json(200, R"({"ok":true})"));

  auto agent = vexmoril::net::make_http_agent();
  auto session = vexmoril::testing::make_test_session(server.base_url(), "", {}, agent);
  const auto signed_in = dxtrade::auth::login(*session, "u", "p");
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  EXPECT_EQ(session->csrf_token, "tls-tok");

  // The client takes the token and a copy of the cookies the login produced, and shares the agent.
  auto client = make_test_client(server, {.csrf_token = session->csrf_token, .cookies = session->cookies.copy()}, agent);
  const auto hits = client->suggest_symbols("A");
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "1");
  testing::internal::CaptureStderr();
  const auto order = client->place_order("A", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(*order, R"({"ok":true})");
  // short_locate_issue puts account, symbol and quantity in the query. A 403 is reported with its
  // own prefix and the status code, not the body.
  const auto sls = client->short_locate_issue("A", 1);
  ASSERT_FALSE(sls);
  EXPECT_EQ(sls.error().message(), "HTTP error: Short locate issue failed: " + server.base_url() +
                                       "/api/shortlocate/issue?accountId=12345&symbol=A&quantity=1: status code 403");
  EXPECT_EQ(server.requests_to(kOrderPath)[0].value("X-CSRF-Token"), "tls-tok");
}

// An exception from inside an operation (memory that runs out, here thrown
// by the agent) fails that operation with an error; it never reaches the
// caller.
TEST(DxTradeClientExceptionsTest, OperationsFailInsteadOfThrowing) {
  // A local agent whose send throws on every call, either std::bad_alloc or a std::runtime_error.
  class ThrowingAgent final : public vexmoril::net::HttpAgent {
   public:
    explicit ThrowingAgent(bool out_of_memory) : out_of_memory_(out_of_memory) {}
    vexmoril::net::HttpResult send(const vexmoril::net::HttpRequest&) override {
      if (out_of_memory_) throw std::bad_alloc();
      throw std::runtime_error("boom");
    }

   private:
    bool out_of_memory_;
  };
  using Operation = std::function<std::optional<BrokerError>(DxTradeClient&)>;
  const auto error_of = [](const auto& result) -> std::optional<BrokerError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::pair<const char*, Operation> operations[] = {
      {"place_order",
       [&](DxTradeClient& c) {
         return error_of(c.place_order("A", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt));
       }},
      {"cancel_order", [&](DxTradeClient& c) { return error_of(c.cancel_order("1", "2")); }},
      {"close_position", [&](DxTradeClient& c) { return error_of(c.close_position("P", "A")); }},
      {"suggest_symbols", [&](DxTradeClient& c) { return error_of(c.suggest_symbols("A")); }},
      {"instrument_info", [&](DxTradeClient& c) { return error_of(c.instrument_info("A")); }},
      {"switch_account", [&](DxTradeClient& c) { return error_of(c.switch_account("2")); }},
      {"subscribe_quotes", [&](DxTradeClient& c) { return error_of(c.subscribe_quotes({"A"})); }},
      {"request_order_history", [&](DxTradeClient& c) { return error_of(c.request_order_history(0, 1)); }},
      {"short_locate_issue", [&](DxTradeClient& c) { return error_of(c.short_locate_issue("A", 1)); }},
      {"short_locate_accept", [&](DxTradeClient& c) { return error_of(c.short_locate_accept("1")); }},
      {"short_locate_decline", [&](DxTradeClient& c) { return error_of(c.short_locate_decline("1")); }},
  };
  for (const bool out_of_memory : {true, false}) {
    // std::bad_alloc becomes Io Other "out of memory". Any other exception becomes "unexpected
    // failure: " plus its what() text, for each of the eleven operations.
    const BrokerError expected = BrokerError::io(vexmoril::IoErrorKind::Other,
                                                 out_of_memory ? "out of memory" : "unexpected failure: boom");
    // Port 9 is never contacted, since the agent throws before connecting.
    auto client = make_test_client("http://127.0.0.1:9", {}, std::make_shared<ThrowingAgent>(out_of_memory));
    for (const auto& [name, operation] : operations) {
      testing::internal::CaptureStderr();
      std::optional<BrokerError> error;
      EXPECT_NO_THROW(error = operation(*client)) << name;
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(error, expected) << name;
    }
  }
}

}  // namespace

}  // namespace test_dxtrade_client

#pragma GCC diagnostic pop
