/*
 * Tests the opening of the streaming WebSocket and the first seconds read on it. The first three
 * tests drive the request helpers and connect_ws without a live stream: URL and header building,
 * requests that cannot be built, and a port with nothing listening. The parameterised fixture runs
 * every later test once over plain ws and once over TLS wss. Each of its tests hands the scripted
 * endpoint a script, times one connect_ws call, then checks the handshake the endpoint recorded
 * and the state, tracking id and duration of the returned connection.
 */
#include "dxtrade/ws/connection.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_tls.h"
#include "test_ws_endpoint.h"

namespace vexmoril::dxtrade::test_ws_connection {
namespace {

using namespace std::chrono_literals;
using testing::atmosphere_frame;
using testing::envelope;
using testing::WsAction;
using testing::WsScript;

// Held as a std::string so the cases below can join it to URLs with +.
const std::string kQuery(testing::kAtmosphereQuery);
// The two ids differ in every character and in letter case, so a test can tell which one the
// connect kept.
constexpr const char* kFirstId = "0123abcd-0123-4567-89ab-0123456789ab";
constexpr const char* kSecondId = "FEDCBA98-7654-3210-FEDC-BA9876543210";

// The current account is also the only available one, and its id 1001 is what current_account_id
// must report once this is applied.
std::string accounts_envelope() {
  return envelope("ACCOUNTS",
                  R"({"currentAccount":{"id":1001,"accountCode":"DEMO","paperMoney":true},)"
                  R"("availableAccounts":[{"id":1001,"accountCode":"DEMO","paperMoney":true}]})");
}
// Equity 1234.5 is the value read back from state.metrics, which shows the envelope was applied.
std::string metrics_envelope() {
  return envelope("ACCOUNT_METRICS", R"({"allMetrics":{"equity":1234.5}})", "1001");
}
std::string orders_envelope() {
  return envelope("ORDERS", R"([{"orderId":"7","quantity":5}])", "1001");
}
std::string settings_envelope() {
  return envelope("USER_SETTINGS", R"({"settings":{"k":"v"}})");
}

TEST(StreamRequest, UrlAndHostFollowTheBaseUrl) {
  struct Case {
    std::string base_url, stream_url, host;
  };
  const Case cases[] = {
      {"https://h.example", "wss://h.example/client/connector?" + kQuery, "h.example"},
      {"http://h.example:8080", "ws://h.example:8080/client/connector?" + kQuery, "h.example:8080"},
      {"https://h.example:8443/x", "wss://h.example:8443/x/client/connector?" + kQuery,
       "h.example:8443"},
      {"h.example/app", "h.example/app/client/connector?" + kQuery, "h.example"},
      {"https://h.example/p?next=https://o.example",
       "wss://h.example/p?next=wss://o.example/client/connector?" + kQuery, "h.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws_stream_url(c.base_url), c.stream_url) << c.base_url;
    EXPECT_EQ(ws_host_value(c.base_url), c.host) << c.base_url;
  }

  // The headers come in a fixed order. An empty cookie still sends an empty Cookie header, and
  // Origin is the base URL exactly as given.
  auto request = ws_open_request("https://h.example:8443", "");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Host", "h.example:8443"}, {"Cookie", ""}, {"Origin", "https://h.example:8443"}}));
}

// A base URL with no scheme and a cookie that carries CR LF both fail while the request is being
// built, with this prefix on the message.
TEST(StreamRequest, UnbuildableRequestsFailBeforeAnythingIsSent) {
  for (const auto& [base_url, cookie] : std::vector<std::pair<std::string, std::string>>{
           {"h.example/app", "a=1"}, {"http://h.example", "a=1\r\nX-Evil: 1"}}) {
    auto connection = connect_ws(base_url, cookie);
    ASSERT_FALSE(connection.has_value()) << base_url;
    EXPECT_TRUE(connection.error().message().starts_with(
        "WebSocket error: Failed to build WS request: "))
        << connection.error().message();
  }
}

// The server is destroyed when the block closes, so its port is free and the connect is refused;
// the client's own error text is passed through.
TEST(StreamRequest, NothingListeningGivesTheClientsError) {
  std::string base_url;
  {
    testing::WsEndpoint endpoint;
    testing::TestWsServer server(endpoint);
    base_url = server.base_url();
  }
  auto connection = connect_ws(base_url, "");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(), "WebSocket error: Connection refused");
}

// The function-local static makes the certificates once per process, and every wss instance shares
// them.
const testing::TestCertificates& certificates() {
  static const auto made = testing::TestCertificates::make();
  return made;
}

// The first seconds of a stream, over ws and wss. The wait for ACCOUNTS is a
// minute, so a test that ends sooner shows that something else ended it, with
// a margin no loaded machine eats up; the tests that let it run out shorten it.
// The wait after ACCOUNTS is a second, reads time out every 100 ms.
constexpr std::chrono::milliseconds kLongWait = 60s;
// An upper bound on connect time that proves something other than the accounts wait ended the
// connect.
constexpr std::chrono::milliseconds kWellBeforeTheLongWait = kLongWait / 2;
constexpr std::chrono::milliseconds kShortWait = 600ms;

// A parameter of true gives a TLS server with the test certificate and key; false gives plain ws.
class ConnectWsTest : public ::testing::TestWithParam<bool> {
 protected:
  // Members are built in declaration order. trust_ sets SSL_CERT_FILE to the test CA bundle before
  // any server or connect exists, and endpoint_ is built before server_, which is given it.
  ConnectWsTest()
      : trust_("SSL_CERT_FILE", certificates().ca_bundle.string()),
        server_(GetParam() ? std::make_unique<testing::TestWsServer>(
                                 endpoint_, certificates().server_certificate_pem,
                                 certificates().server_key_pem)
                           : std::make_unique<testing::TestWsServer>(endpoint_)) {}

  // The connect result together with the wall-clock time it took.
  struct Timed {
    Result<WsConnection> connection;
    std::chrono::milliseconds took;
  };

  Timed connect(WsScript script, std::string cookie = "session=abc") {
    return connect_with(timings_, std::move(script), std::move(cookie));
  }

  // Installs the script and then times connect_ws on steady_clock. A failed connect is recorded
  // but still returned, so the caller's ASSERT stops the test.
  Timed connect_with(const WsConnectTimings& timings, WsScript script,
                     std::string cookie = "session=abc") {
    endpoint_.set_script(std::move(script));
    const auto start = std::chrono::steady_clock::now();
    auto connection = connect_ws(server_->base_url(), cookie, timings);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The streamed message is only evaluated when the expectation fails, so error() is read only
    // on a failed result.
    EXPECT_TRUE(connection.has_value()) << connection.error().message();
    return {std::move(connection), took};
  }

  WsConnectTimings timings_{.accounts_wait = kLongWait, .settle_wait = 1s, .read_timeout = 100ms};
  WsConnectTimings short_wait_timings_{
      .accounts_wait = kShortWait, .settle_wait = 1s, .read_timeout = 100ms};
  testing::ScopedEnv trust_;
  testing::WsEndpoint endpoint_;
  std::unique_ptr<testing::TestWsServer> server_;
};

// The script only closes, so the connect returns at once. An empty cookie still arrives as an
// empty Cookie header, and no User-Agent header is sent.
TEST_P(ConnectWsTest, OpensWithTheLoginCookiesAndTheBaseUrlAsOrigin) {
  auto [connection, took] = connect({.actions = {WsAction::close()}}, "");
  ASSERT_TRUE(connection.has_value());
  // at(0) is the first handshake the endpoint recorded; it throws if there was none.
  const auto handshake = endpoint_.handshakes().at(0);
  EXPECT_TRUE(handshake.accepted) << handshake.refusal;
  EXPECT_EQ(handshake.target, "/client/connector?" + kQuery);
  EXPECT_EQ(handshake.value("Host"), "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(handshake.value("Cookie"), "");
  EXPECT_EQ(handshake.value("Origin"), server_->base_url());
  EXPECT_FALSE(handshake.value("User-Agent").has_value());
}

// hold_upgrade keeps the server from ever answering the upgrade. The 150 ms bound is reported as
// 0.15 s in the error.
TEST_P(ConnectWsTest, UnansweredOpeningRequestFailsTheConnectAtTheBound) {
  endpoint_.set_script({.hold_upgrade = true});
  auto timings = timings_;
  timings.handshake_timeout = 150ms;
  auto connection = connect_ws(server_->base_url(), "session=abc", timings);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(),
            "WebSocket error: The WebSocket handshake timed out: the server did not answer "
            "within 0.15 s");
}

// Metrics arrive within the one-second settle wait that follows ACCOUNTS, so both are applied
// before connect_ws returns.
TEST_P(ConnectWsTest, AccountsThenMetricsWithinTheSettleWait) {
  auto [connection, took] = connect({.tracking_id = kFirstId,
                                     .actions = {WsAction::frame(accounts_envelope(), 50ms),
                                                 WsAction::frame(metrics_envelope(), 100ms)}});
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->tracking_id, kFirstId);
  EXPECT_EQ(connection->state.status, "Connected");
  ASSERT_EQ(connection->state.accounts.size(), 1u);
  EXPECT_EQ(current_account_id(connection->state), "1001");
  ASSERT_TRUE(connection->state.metrics.has_value());
  EXPECT_EQ(connection->state.metrics->equity, 1234.5);
  // ACCOUNTS came after 50 ms and ended the first wait; the settle wait ends the connect.
  EXPECT_GE(took, 50ms + timings_.settle_wait);
  EXPECT_LT(took, kWellBeforeTheLongWait);
  // The socket handed to the caller carries the configured 100 ms read time-out.
  EXPECT_EQ(connection->socket.read_timeout(), timings_.read_timeout);
}

// Before ACCOUNTS, each bare id frame replaces the last, so the later one wins. After ACCOUNTS, an
// id is taken only if none came before, and only the first such id. With no id frame at all the id
// stays empty.
TEST_P(ConnectWsTest, TrackingIdRulesBeforeAndAfterAccounts) {
  struct Case {
    const char* name;
    std::vector<WsAction> actions;
    std::string expected;
  };
  const Case cases[] = {
      {"the later of two before ACCOUNTS",
       {WsAction::frame(kFirstId), WsAction::frame(kSecondId), WsAction::frame(accounts_envelope()),
        WsAction::frame(kFirstId, 20ms)},
       kSecondId},
      {"the first after ACCOUNTS when none came before",
       {WsAction::frame(accounts_envelope()), WsAction::frame(kSecondId, 20ms),
        WsAction::frame(kFirstId, 20ms)},
       kSecondId},
      {"none at all", {WsAction::frame(accounts_envelope())}, ""},
  };
  for (const Case& c : cases) {
    // Each case reconnects to the same server under a fresh script.
    auto [connection, took] = connect({.actions = c.actions});
    ASSERT_TRUE(connection.has_value()) << c.name;
    EXPECT_EQ(connection->tracking_id, c.expected) << c.name;
  }
}

// Metrics alone never end the 600 ms accounts wait. The connect still succeeds, with no accounts
// and with the tracking id from the script's own field.
TEST_P(ConnectWsTest, WithoutAccountsTheFirstWaitRunsOut) {
  // The close long after the wait ends a wait that failed to run out, which
  // would otherwise never end on the silent stream.
  auto [connection, took] = connect_with(
      short_wait_timings_, {.tracking_id = kFirstId,
                            .actions = {WsAction::frame(metrics_envelope()),
                                        WsAction::close(kLongWait)}});
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->state.status, "Connected");
  EXPECT_TRUE(connection->state.accounts.empty());
  EXPECT_EQ(connection->tracking_id, kFirstId);
  EXPECT_GE(took, kShortWait);
  EXPECT_LT(took, kWellBeforeTheLongWait);
}

// Both a close and a dropped socket end the wait at once, and the connect still returns a
// connection with an empty state.
TEST_P(ConnectWsTest, StreamClosedRightAfterTheHandshakeStillConnects) {
  for (auto end : {WsAction::close(), WsAction::drop()}) {
    auto [connection, took] = connect({.actions = {end}});
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(connection->state.status, "Connected");
    EXPECT_TRUE(connection->state.accounts.empty());
    EXPECT_EQ(connection->tracking_id, "");
    EXPECT_LT(took, kWellBeforeTheLongWait);  // the end, not the wait, ended it
    EXPECT_FALSE(connection->socket.read().has_value());  // its users see the end
  }
}

// An ACCOUNTS body of "5" and a text that is not a frame are both skipped. Neither ends the wait
// nor stops the reading, and the settings frame after them is still applied.
TEST_P(ConnectWsTest, UnreadableAccountsBodyDoesNotEndTheFirstWait) {
  auto [connection, took] = connect_with(
      short_wait_timings_, {.actions = {WsAction::frame(envelope("ACCOUNTS", "5")),
                                        WsAction::text("not a frame at all {"),
                                        WsAction::frame(settings_envelope())}});
  ASSERT_TRUE(connection.has_value());
  EXPECT_TRUE(connection->state.accounts.empty());
  EXPECT_EQ(connection->state.user_settings.count("k"), 1u);  // read on after the bad body
  EXPECT_GE(took, kShortWait);
}

// One frame carries two envelopes, and both are applied.
TEST_P(ConnectWsTest, FrameWithAccountsAndOrdersIsAppliedWhole) {
  auto [connection, took] =
      connect({.actions = {WsAction::frame({accounts_envelope(), orders_envelope()})}});
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(current_account_id(connection->state), "1001");
  ASSERT_EQ(connection->state.orders.size(), 1u);
  EXPECT_EQ(connection->state.orders[0].orderId, "7");
  EXPECT_LT(took, kWellBeforeTheLongWait);  // ACCOUNTS ended the first wait
}

// Names the two instances ws and wss after the transport.
INSTANTIATE_TEST_SUITE_P(Transports, ConnectWsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace vexmoril::dxtrade::test_ws_connection
