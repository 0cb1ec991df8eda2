// Quote subscription, order history and short-locate calls. Their outcome is
// reported only in debug lines, so this program runs with the debug switch on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug_on.h"
#include "domain/debug.h"
#include "dxtrade_fixture.h"
#include "test_http_server.h"
#include "scoped_env.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace test_dxtrade_market {

namespace {

using vexmoril::BrokerError;
using vexmoril::testing::make_test_client;
using vexmoril::testing::ScriptedReply;
using vexmoril::testing::split_lines;
using vexmoril::testing::TestHttpServer;

// subscribe_quotes calls both paths, the instruments path first.
constexpr const char* kInstrumentsPath = "/api/instruments/subscribeInstrumentSymbols";
constexpr const char* kMarketPath = "/api/marketdata";

// Guards the file's premise: without debug output the other checks would see no lines.
TEST(DebugSwitch, IsOnInThisProgram) {
  EXPECT_TRUE(vexmoril::testing::kDebugOn);
  EXPECT_TRUE(vexmoril::debug_enabled());
}

// Each case uses a fresh client against the same server. clear_requests empties the log, so both
// requests are counted per case.
TEST(SubscribeQuotesTest, SendsBothSubscriptionsInOrder) {
  TestHttpServer server;
  server.route(kInstrumentsPath, ScriptedReply::json(200, "{\"ok\":1}"));
  // A 600-character reply shows that the quotes log line keeps only the first 500 characters.
  server.route(kMarketPath, ScriptedReply::json(200, std::string(600, 'm')));
  const std::string base = server.base_url();
  const struct {
    std::vector<std::string> symbols;
    std::string instruments_body;
    std::string market_body;
  } cases[] = {
      {{"AAPL", "MSFT"}, R"({"instruments":["AAPL","MSFT"]})",
       R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})"},
      {{}, R"({"instruments":[]})", R"({"symbolsToAdd":[],"symbolsToRemove":[]})"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto client = make_test_client(server);
    ::testing::internal::CaptureStderr();
    // Both PUTs are sent in order and the call succeeds. An empty symbol list still sends both,
    // with empty arrays.
    EXPECT_TRUE(client->subscribe_quotes(c.symbols));
    const auto lines = split_lines(::testing::internal::GetCapturedStderr());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request_line, std::string("PUT ") + kInstrumentsPath + " HTTP/1.1");
    EXPECT_EQ(requests[0].body, c.instruments_body);
    EXPECT_EQ(requests[1].request_line, std::string("PUT ") + kMarketPath + " HTTP/1.1");
    EXPECT_EQ(requests[1].body, c.market_body);
    // The marketdata PUT carries the tracking id header with the value "T".
    EXPECT_EQ(requests[1].value("X-Atmosphere-tracking-id"), "T");
    // Each PUT is logged with its full URL and body, followed by the reply text.
    const std::vector<std::string> expected = {
        "[instruments] PUT " + base + kInstrumentsPath + " body=" + c.instruments_body,
        "[instruments] subscribe response: {\"ok\":1}",
        "[quotes] PUT " + base + kMarketPath + " body=" + c.market_body,
        "[quotes] marketdata subscribe response: " + std::string(500, 'm'),
    };
    EXPECT_EQ(lines, expected);
  }
}

// A 404 on either PUT is only logged: the second and fourth log lines carry the client's error
// text, and the call still returns success.
TEST(SubscribeQuotesTest, RefusedSubscriptionsStillSucceed) {
  TestHttpServer server;  // no routes: every request gets 404
  auto client = make_test_client(server);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client->subscribe_quotes({"AAPL"}));
  const auto lines = split_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[instruments] subscribe failed: " + server.base_url() + kInstrumentsPath + ": status code 404");
  EXPECT_EQ(lines[3], "[quotes] marketdata subscribe failed: " + server.base_url() + kMarketPath + ": status code 404");
}

// The bounds go into the query as plain decimal integers, a negative from included. The POST has
// an empty body with Content-Length 0, and the reply text is not logged.
TEST(OrderHistoryTest, PostsBoundsAsPlainIntegers) {
  TestHttpServer server;
  server.route("/api/orders/historyToOrders", ScriptedReply::text(200, "ignored"));
  auto client = make_test_client(server);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client->request_order_history(-5, 1700000000000));
  auto lines = split_lines(::testing::internal::GetCapturedStderr());
  const std::string target = "/api/orders/historyToOrders?from=-5&to=1700000000000";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST " + target + " HTTP/1.1");
  EXPECT_EQ(requests[0].value("Content-Length"), "0");
  EXPECT_EQ(lines, (std::vector<std::string>{"[orders] POST " + server.base_url() + target,
                                             "[orders] historyToOrders request accepted"}));

  // Routing the path again replaces its reply. A 500 is logged, but the call still succeeds.
  server.route("/api/orders/historyToOrders", ScriptedReply::text(500, "no"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client->request_order_history(0, 1));
  lines = split_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[orders] historyToOrders failed: " + server.base_url() +
                          "/api/orders/historyToOrders?from=0&to=1: status code 500");
}

// The query is built without encoding: "A&B" goes in as it is, and an absent account id leaves
// accountId empty.
TEST(ShortLocateTest, IssueInsertsValuesUnchanged) {
  TestHttpServer server;
  server.route("/api/shortlocate/issue", ScriptedReply::text(200, "issued"));
  auto client = make_test_client(server, {.account_id = std::nullopt});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client->short_locate_issue("A&B", -5));
  const auto lines = split_lines(::testing::internal::GetCapturedStderr());
  const std::string target = "/api/shortlocate/issue?accountId=&symbol=A&B&quantity=-5";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST " + target + " HTTP/1.1");
  EXPECT_EQ(lines, (std::vector<std::string>{"[sls] POST " + server.base_url() + target,
                                             "[sls] issue response: issued"}));
}

// Unlike the calls above, short-locate calls return an error on a bad status, with the client's
// text wrapped as "Short locate <action> failed". Accept and decline name the id differently,
// shortLocateOrderId and locateId. The default test client uses account 12345.
TEST(ShortLocateTest, FailuresCarryTheClientErrorText) {
  TestHttpServer server;  // every path answers 404
  auto client = make_test_client(server);
  const std::string base = server.base_url();
  const struct {
    const char* action;
    vexmoril::Result<void> (*call)(vexmoril::dxtrade::DxTradeClient&);
    std::string url;
  } cases[] = {
      {"issue", [](vexmoril::dxtrade::DxTradeClient& c) { return c.short_locate_issue("AAPL", 100); },
       base + "/api/shortlocate/issue?accountId=12345&symbol=AAPL&quantity=100"},
      {"accept", [](vexmoril::dxtrade::DxTradeClient& c) { return c.short_locate_accept("L1"); },
       base + "/api/shortlocate/accept?accountId=12345&shortLocateOrderId=L1"},
      {"decline", [](vexmoril::dxtrade::DxTradeClient& c) { return c.short_locate_decline("L2"); },
       base + "/api/shortlocate/decline?accountId=12345&locateId=L2"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto result = c.call(*client);
    const auto lines = split_lines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(result) << c.action;
    const std::string client_text = c.url + ": status code 404";
    EXPECT_EQ(result.error().message(),
              std::string("HTTP error: Short locate ") + c.action + " failed: " + client_text);
    // Only issue logs its POST without an action suffix.
    const std::string post_line = std::string("[sls] POST ") + c.url +
                                  (std::string(c.action) == "issue" ? "" : std::string(" (") + c.action + ")");
    EXPECT_EQ(lines, (std::vector<std::string>{post_line, std::string("[sls] ") + c.action + " failed: " + client_text}));
  }
}

// Success on accept or decline logs nothing beyond the POST line, and a 204 with no body counts as
// success.
TEST(ShortLocateTest, AcceptAndDeclineSucceedSilently) {
  TestHttpServer server;
  server.route("/api/shortlocate/accept", ScriptedReply::text(200, "body is not read"));
  server.route("/api/shortlocate/decline", ScriptedReply::text(204, ""));
  auto client = make_test_client(server);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client->short_locate_accept("L1"));
  EXPECT_TRUE(client->short_locate_decline("L2"));
  const auto lines = split_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines.size(), 2u);  // only the two POST lines
}

// The port comes from a server that is already destroyed, so the connection attempt fails.
TEST(ShortLocateTest, TransportFailureFails) {
  std::uint16_t port = 0;
  {
    TestHttpServer gone;
    port = gone.port();
  }
  auto client = make_test_client("http://127.0.0.1:" + std::to_string(port), {.account_id = std::nullopt});
  ::testing::internal::CaptureStderr();
  const auto result = client->short_locate_decline("L");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  // Transport failures are also reported as the Http kind: the action prefix followed by some
  // transport text.
  const auto* http = result.error().get_if<BrokerError::Http>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->text.rfind("Short locate decline failed: ", 0), 0u);
  EXPECT_GT(http->text.size(), std::string("Short locate decline failed: ").size());
}

}  // namespace

}  // namespace test_dxtrade_market

#pragma GCC diagnostic pop
