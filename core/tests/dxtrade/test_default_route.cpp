/*
 * Checks ensure_default_stock_route, which makes sure the STOCK route setting exists for a target
 * account. It reads AccountState: when user_settings already holds the key, nothing is sent.
 * Otherwise it sends SAVE_USER_SETTINGS on the WebSocket stream, with the route from
 * default_routes or else SMART. When the stream write fails, it sends the same setting by a REST
 * PUT to /api/userSettings instead. The fixture owns a scripted WebSocket server, an HTTP server,
 * and a session pointing at that HTTP server.
 */
#include "dxtrade/default_route.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dxtrade/ws/connection.h"
#include "dxtrade_fixture.h"
#include "test_http_server.h"
#include "test_ws_endpoint.h"

namespace vexmoril::dxtrade::test_default_route {
namespace {

using namespace std::chrono_literals;
using Routes = std::map<std::string, std::map<std::string, std::string>>;
using Settings = std::map<std::string, std::string>;

// With an id, that account becomes the current one and the only account in the list; without one,
// both stay empty.
AccountState state_with(std::optional<std::string> current, Routes routes, Settings settings) {
  AccountState state;
  if (current) {
    Account account;
    account.id = *current;
    state.current_account = account;
    state.accounts = {*state.current_account};
  }
  state.default_routes = std::move(routes);
  state.user_settings = std::move(settings);
  return state;
}

std::string settings_message(const std::string& key, const std::string& value) {
  // The exact text expected on the stream for one setting.
  return R"({"body":{"settings":{")" + key + R"(":")" + value + R"("}},"type":"SAVE_USER_SETTINGS"})";
}

// Settings are written compact with keys sorted, so "a" comes before "b".
TEST(SaveUserSettings, CompactWithSortedKeys) {
  EXPECT_EQ(save_user_settings_message({{"b", "2"}, {"a", "1"}}),
            R"({"body":{"settings":{"a":"1","b":"2"}},"type":"SAVE_USER_SETTINGS"})");
  EXPECT_EQ(stock_route_setting_key("12345"), "DEFAULT_ORDER_ROUTE_12345 STOCK");
}

class DefaultRouteTest : public ::testing::Test {
 protected:
  // The script is set before connecting so the endpoint follows it on this connection.
  // accounts_wait of 0ms keeps connect from waiting.
  net::WebSocketClient open_stream(testing::WsScript script = {}) {
    endpoint_.set_script(std::move(script));
    auto connection = connect_ws(stream_server_.base_url(), "", {.accounts_wait = 0ms});
    EXPECT_TRUE(connection.has_value()) << connection.error().message();
    return std::move(connection->socket);
  }

  std::optional<std::string> ensure(const AccountState& state,
                                    const std::optional<std::string>& target,
                                    net::WebSocketClient& stream) {
    return ensure_default_stock_route(state, target, stream, *session_, 0ms);
  }

  // endpoint_ is declared before stream_server_, which is built from it, so endpoint_ is
  // constructed first.
  testing::WsEndpoint endpoint_;
  testing::TestWsServer stream_server_{endpoint_};
  testing::TestHttpServer http_;
  std::unique_ptr<Session> session_ = testing::make_test_session(http_.base_url(), "tok", {{"session", "s1"}});
};

TEST_F(DefaultRouteTest, WritesTheMissingRouteOnTheStream) {
  const std::string key = "DEFAULT_ORDER_ROUTE_12345 STOCK";
  struct Case {
    const char* name;
    AccountState state;
    std::optional<std::string> target;
    std::optional<std::string> written;  // the value written, if any
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"route known and set", state_with("12345", {{"12345", {{"STOCK", "ALPHA"}}}}, {{key, "X"}}),
       "12345", std::nullopt, "ALPHA"},
      {"neither route nor setting", state_with("12345", {}, {}), "12345", "SMART", "SMART"},
      {"route known but not set", state_with("12345", {{"12345", {{"STOCK", "ALPHA"}}}}, {}),
       "12345", "ALPHA", "ALPHA"},
      {"routing without STOCK", state_with("12345", {{"12345", {{"OPTION", "OPT"}}}}, {}), "12345",
       "SMART", "SMART"},
      {"no target", state_with(std::nullopt, {}, {}), std::nullopt, std::nullopt, std::nullopt},
      // The result is the current account's route; the written value the target's.
      {"target other than current",
       state_with("1001", {{"1001", {{"STOCK", "BETA"}}}, {"12345", {{"STOCK", "GAMMA"}}}}, {}),
       "12345", "GAMMA", "BETA"},
  };
  // Each case opens a new stream, and the endpoint records client texts per connection in that
  // order.
  std::size_t connection = 0;
  for (const Case& c : cases) {
    auto stream = open_stream();
    EXPECT_EQ(ensure(c.state, c.target, stream), c.result) << c.name;
    // A marker after the call shows whether anything was written before it.
    ASSERT_TRUE(stream.write_text("marker").has_value());
    // The test waits for the marker first and then for all expected texts, so a missing or extra
    // setting message shows up ahead of the marker.
    ASSERT_TRUE(endpoint_.wait_for_client_texts(connection, 1, 30s)) << c.name;
    std::vector<std::string> expected;
    if (c.written) expected.push_back(settings_message(key, *c.written));
    expected.push_back("marker");
    ASSERT_TRUE(endpoint_.wait_for_client_texts(connection, expected.size(), 30s)) << c.name;
    EXPECT_EQ(endpoint_.client_texts(connection), expected) << c.name;
    ++connection;
  }
  // With a working stream, no REST request is made.
  EXPECT_TRUE(http_.requests().empty());
}

TEST_F(DefaultRouteTest, FailedStreamWriteFallsBackToRest) {
  struct Case {
    int status;
    bool warning;
  };
  // A 500 reply leads to a warning on stderr, while a 200 reply is silent.
  for (const Case& c : {Case{500, true}, Case{200, false}}) {
    http_.clear_requests();
    http_.route("/api/userSettings", testing::ScriptedReply::json(c.status, "{}"));
    auto stream = open_stream({.actions = {testing::WsAction::close()}});
    // Reading until failure makes sure the close has arrived before the call.
    while (stream.read().has_value()) {
    }  // the server's close has been seen: writes now fail

    ::testing::internal::CaptureStderr();
    const auto route = ensure(state_with("12345", {}, {}), "12345", stream);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(route, "SMART");  // the value tried, whether or not it was stored

    const auto puts = http_.requests_to("/api/userSettings");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, "PUT");
    // The REST body holds only the settings object, without the type field that the stream message
    // carries.
    EXPECT_EQ(puts[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_12345 STOCK":"SMART"}})");
    EXPECT_EQ(puts[0].value("X-CSRF-Token"), "tok");
    EXPECT_EQ(puts[0].value("Cookie"), "session=s1");
    const std::string warning = "[connect] WARNING: Could not set default stock route via REST: " +
                                http_.base_url() + "/api/userSettings: status code 500\n";
    if (c.warning) {
      EXPECT_NE(err.find(warning), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace vexmoril::dxtrade::test_default_route
