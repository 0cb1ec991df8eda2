/*
 * Tests the connect sequence against a fake platform that scripts its HTTP replies and WebSocket
 * streams. Each test fills FakePlatformOptions with one WsScript per stream connection, in the
 * order the connect opens them, and calls run. run points a Config at the fake, captures stderr
 * while connect works, and returns the result together with that log. The assertions then check
 * the requests the fake recorded, the log lines, the connection state and the DxTradeClient behind
 * the broker. The fixture keeps an in-memory credential store installed for each test, holding a
 * demo user name and password.
 */
#include "dxtrade/connect.h"

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials/credential_store.h"
#include "dxtrade/client.h"
#include "fake_platform.h"

namespace vexmoril::dxtrade::test_dxtrade_connect {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::envelope;
using testing::FakePlatform;
using testing::FakePlatformOptions;
using testing::WsAction;
using testing::WsScript;

// Tracking ids for the first and second scripted streams; comparing them with the client's
// tracking_id shows which stream the client ended on.
constexpr const char* kFirstId = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSecondId = "66666666-7777-8888-9999-aaaaaaaaaaaa";

// paperMoney is written only when paper has a value, so nullopt leaves the key out; the guard then
// reports paperMoney=None.
nlohmann::json account(const std::string& id, std::optional<bool> paper) {
  nlohmann::json value = {{"id", id}, {"accountCode", "ACC-" + id}, {"currency", "USD"}};
  if (paper) value["paperMoney"] = *paper;
  return value;
}

// ACCOUNTS with the accounts 1001 and 1002; `current` names the current one.
std::string accounts(std::optional<std::string> current, std::optional<bool> paper = true) {
  // The same paper flag goes on both available accounts and on the current one. Passing nullopt
  // for current omits currentAccount entirely, which is the "no account anywhere" case.
  nlohmann::json body = {{"availableAccounts", {account("1001", paper), account("1002", paper)}}};
  if (current) body["currentAccount"] = account(*current, paper);
  return envelope("ACCOUNTS", body.dump());
}

// The connect logs the number of these codes as "destinations" in its short-locate lines.
std::string destinations(std::vector<std::string> codes) {
  return envelope("SHORT_LOCATE_DESTINATIONS", nlohmann::json{{"destinationCodes", codes}}.dump());
}

// SHORT_LOCATE_ORDER with one short-locate order per id.
std::string locate_orders(std::vector<int> ids) {
  // The body is a bare array with numeric ids; the connection state later holds them as the
  // strings "1", "2".
  nlohmann::json orders = nlohmann::json::array();
  for (const int id : ids) orders.push_back({{"orderId", id}, {"symbol", "GME"}});
  return envelope("SHORT_LOCATE_ORDER", orders.dump());
}

// When this frame is present, the connect writes no SAVE_USER_SETTINGS and leaves
// default_stock_route empty (ConfiguredAccountAlreadyCurrent). Without it, the route is saved as
// SMART (DefaultRouteIsWrittenOnTheStream).
std::string route_set(const std::string& id) {
  return envelope("USER_SETTINGS",
                  nlohmann::json{{"settings", {{"DEFAULT_ORDER_ROUTE_" + id + " STOCK", "SMART"}}}}
                      .dump());
}

// Frames are queued first, in the given order, then any extra actions such as a timed close.
WsScript stream(const char* tracking_id, std::vector<std::string> frames,
                std::vector<WsAction> after = {}) {
  WsScript script{.tracking_id = tracking_id};
  for (auto& frame : frames) script.actions.push_back(WsAction::frame(std::move(frame)));
  for (auto& action : after) script.actions.push_back(std::move(action));
  return script;
}

// Pairs the connect result with everything written to stderr during the connect, so tests can
// check both the outcome and the log.
struct Outcome {
  Result<BrokerConnection> connection;
  std::string err;
};

class ConnectTest : public ::testing::Test {
 protected:
  // store_ is declared before scoped_store_, so it is built first and exists when scoped_store_
  // installs it.
  ConnectTest() : store_(std::make_shared<MemoryCredentialStore>()), scoped_store_(store_) {
    (void)store_->set_secret(kCredentialService, "username", "demo");
    (void)store_->set_secret(kCredentialService, "password", "demo-password");
  }

  // Each call replaces platform_, so every loop iteration gets a fresh fake and its request log.
  // base_suffix is appended to exercise URL normalization, and stderr is captured only around
  // connect.
  Outcome run(FakePlatformOptions options, std::optional<std::string> account_id,
              bool allow_live = false, std::string base_suffix = "") {
    platform_ = std::make_unique<FakePlatform>(std::move(options));
    Config config;
    config.broker.base_url = platform_->base_url() + base_suffix;
    config.account.id = std::move(account_id);
    config.account.allow_live = allow_live;
    ::testing::internal::CaptureStderr();
    auto connection = connect(config, timings_);
    return {std::move(connection), ::testing::internal::GetCapturedStderr()};
  }

  // A reference dynamic_cast throws std::bad_cast if the broker is some other type, so a wrong
  // type fails the test loudly.
  static DxTradeClient& client_of(BrokerConnection& connection) {
    return dynamic_cast<DxTradeClient&>(*connection.broker);
  }

  // The waits are kept to tens or hundreds of milliseconds so tests whose streams go quiet finish
  // fast. StreamClosedDuringTheDrain schedules its close at 200ms against these values.
  ConnectTimings timings_{
      .stream = {.accounts_wait = 500ms, .settle_wait = 100ms, .read_timeout = 100ms},
      .settle_sleep = 50ms,
      .drain = 150ms,
      .drain_read_timeout = 50ms,
      .route_pause = 10ms,
      .reader_read_timeout = 100ms,
  };
  // Kept as a shared_ptr so tests can make it refuse reads or swap it out.
  std::shared_ptr<MemoryCredentialStore> store_;
  ScopedCredentialStore scoped_store_;
  std::unique_ptr<FakePlatform> platform_;
};

// The configured account is already current: the switch request is still sent once, but no second
// stream is opened. All three short-locate checkpoints log zeros.
TEST_F(ConnectTest, ConfiguredAccountAlreadyCurrent) {
  FakePlatformOptions options;
  options.streams = {stream(kFirstId, {accounts("1001"), route_set("1001")})};
  // Served back when the test asks for order history; the reply is expected to arrive as an ORDERS
  // event on the stream.
  options.history_orders = nlohmann::json::array({{{"orderId", "42"}}});
  auto [connection, err] = run(options, "1001");
  ASSERT_TRUE(connection.has_value()) << connection.error().message() << "\n" << err;

  const auto switches = platform_->http().requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].target, "/api/accounts/switch?accountId=1001");
  EXPECT_EQ(platform_->stream().connections(), 1u);
  EXPECT_THAT(err, HasSubstr("[connect] Account switch: target=1001, current=Some(\"1001\"), "
                             "needs_new_ws=false\n"
                             "[connect] Pre-drain short locate: 0 destinations, 0 requests\n"
                             "[connect] Post-drain short locate: 0 destinations, 0 requests\n"
                             "[connect] Final short locate: 0 destinations, 0 requests\n"));
  // "Saved" appears only when short locates are carried over to a new stream, and the password
  // must never reach the log.
  EXPECT_THAT(err, Not(HasSubstr("Saved")));
  EXPECT_THAT(err, Not(HasSubstr("demo-password")));

  EXPECT_EQ(connection->state.status, "Connected");
  auto& client = client_of(*connection);
  EXPECT_EQ(client.base_url(), platform_->base_url());
  EXPECT_EQ(client.csrf_token(), "fake-csrf-token");
  EXPECT_EQ(client.tracking_id(), kFirstId);
  EXPECT_EQ(client.account_id(), "1001");
  EXPECT_EQ(client.default_stock_route(), std::nullopt);  // no routing message came
  EXPECT_TRUE(platform_->stream().client_texts(0).empty());

  // The start routine hands the open stream to the reader thread.
  auto events = std::move(connection->start_stream)();
  ASSERT_TRUE(events.has_value());
  // Requested after the reader has started, so the reply can come back through it.
  ASSERT_TRUE(connection->broker->request_order_history(0, 1).has_value());
  // Other events are skipped until Orders arrives. A timeout yields a non-BrokerEvent alternative,
  // which fails the assertion instead of looping forever.
  for (;;) {
    auto received = events->events.recv_timeout(2s);
    ASSERT_TRUE(std::holds_alternative<BrokerEvent>(received)) << "no ORDERS from the stream";
    if (const auto* orders = std::get_if<event::Orders>(&std::get<BrokerEvent>(received))) {
      ASSERT_EQ(orders->orders.size(), 1u);
      EXPECT_EQ(orders->orders[0].orderId, "42");
      break;
    }
  }
}

// With no configured account and no currentAccount, the connect sends no switch and logs nothing
// under [connect]. The guard refuses with account "unknown" unless allow_live is set.
TEST_F(ConnectTest, NoAccountAnywhere) {
  for (bool allow_live : {false, true}) {
    FakePlatformOptions options;
    options.streams = {stream(kFirstId, {accounts(std::nullopt)})};
    auto [connection, err] = run(options, std::nullopt, allow_live);
    EXPECT_TRUE(platform_->http().requests_to("/api/accounts/switch").empty());
    EXPECT_THAT(err, Not(HasSubstr("[connect]")));
    if (!allow_live) {
      ASSERT_FALSE(connection.has_value());
      EXPECT_EQ(connection.error(), BrokerError::live_account_guard("unknown", std::nullopt));
      EXPECT_THAT(connection.error().message(),
                  HasSubstr("account unknown is not a paper account (paperMoney=None)"));
    } else {
      ASSERT_TRUE(connection.has_value()) << connection.error().message();
      EXPECT_EQ(client_of(*connection).account_id(), std::nullopt);
      EXPECT_EQ(client_of(*connection).default_stock_route(), std::nullopt);
    }
  }
}

// A 403 on the switch is logged under [auth], and the next log line is already the post-drain
// checkpoint; connect still succeeds.
TEST_F(ConnectTest, RefusedSwitchIsReportedAndConnectGoesOn) {
  FakePlatformOptions options;
  options.switch_status = 403;
  options.streams = {stream(kFirstId, {accounts("1001"), route_set("1001")})};
  auto [connection, err] = run(options, "1001");
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  EXPECT_THAT(err, HasSubstr("[auth] switch_account got 403 for account 1001: account switch refused\n"
                             "[connect] Post-drain short locate"));
}

// The stream closes 200ms after the ACCOUNTS frame, so the route cannot go over the stream. It is
// tried once over REST instead, which gets 500 and logs a warning, yet the client still records
// SMART as its route.
TEST_F(ConnectTest, StreamClosedDuringTheDrainFallsBackToRestForTheRoute) {
  FakePlatformOptions options;
  options.user_settings_status = 500;
  options.streams = {stream(kFirstId, {accounts("1001")}, {WsAction::close(200ms)})};
  auto [connection, err] = run(options, "1001");
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  EXPECT_THAT(err, HasSubstr("[connect] Post-drain short locate"));
  EXPECT_THAT(err, HasSubstr("[connect] WARNING: Could not set default stock route via REST: " +
                             platform_->base_url() + "/api/userSettings: status code 500\n"));
  ASSERT_EQ(platform_->http().requests_to("/api/userSettings").size(), 1u);
  EXPECT_EQ(client_of(*connection).default_stock_route(), "SMART");
}

// Without a USER_SETTINGS frame, the route is saved over the stream and no REST call is made.
TEST_F(ConnectTest, DefaultRouteIsWrittenOnTheStream) {
  FakePlatformOptions options;
  options.streams = {stream(kFirstId, {accounts("1001")})};
  auto [connection, err] = run(options, "1001");
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  ASSERT_TRUE(platform_->stream().wait_for_client_texts(0, 1, 30s));
  // nlohmann::json sorts object keys by default, so "body" comes before "type" in the written
  // text.
  EXPECT_EQ(platform_->stream().client_texts(0)[0],
            R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_1001 STOCK":"SMART"}},)"
            R"("type":"SAVE_USER_SETTINGS"})");
  EXPECT_EQ(client_of(*connection).default_stock_route(), "SMART");
  EXPECT_TRUE(platform_->http().requests_to("/api/userSettings").empty());
}

// Worked example for Case{{"Z"},{},1,2}: the second stream sends only destination Z, so the final
// state holds 1 destination and the 2 requests saved from the first stream.
TEST_F(ConnectTest, AccountChangeReopensTheStreamAndCarriesShortLocatesOver) {
  // The first stream delivers 3 destinations and 2 locate requests; a list
  // the new stream sends again is kept as the new stream gave it.
  struct Case {
    std::vector<std::string> second_stream_destinations;
    std::vector<int> second_stream_requests;
    std::size_t expected_destinations;
    std::size_t expected_requests;
  };
  for (const Case& c : {Case{{}, {}, 3, 2}, Case{{"Z"}, {}, 1, 2}, Case{{}, {9}, 3, 1}}) {
    FakePlatformOptions options;
    std::vector<std::string> second = {accounts("1002"), route_set("1002")};
    if (!c.second_stream_destinations.empty()) {
      second.push_back(destinations(c.second_stream_destinations));
    }
    if (!c.second_stream_requests.empty()) second.push_back(locate_orders(c.second_stream_requests));
    options.streams = {
        stream(kFirstId, {accounts("1001"), destinations({"A", "B", "C"}), locate_orders({1, 2})}),
        stream(kSecondId, second)};
    auto [connection, err] = run(options, "1002");
    ASSERT_TRUE(connection.has_value()) << connection.error().message() << "\n" << err;

    EXPECT_EQ(platform_->stream().connections(), 2u);
    // Index 0 is the first stream, which the client must close after the switch.
    EXPECT_TRUE(platform_->stream().wait_for_client_close(0, 30s));  // the old stream was closed
    const std::string fresh = std::to_string(c.second_stream_destinations.size());
    const std::string fresh_requests = std::to_string(c.second_stream_requests.size());
    EXPECT_THAT(err, HasSubstr("[connect] Account switch: target=1002, current=Some(\"1001\"), "
                               "needs_new_ws=true\n"));
    EXPECT_THAT(err, HasSubstr("[connect] Post-drain short locate: 3 destinations, 2 requests\n"
                               "[connect] Saved 3 destinations and 2 locates before new WS\n"
                               "[connect] New WS handshake: " + fresh + " destinations, " +
                               fresh_requests + " requests\n"));
    EXPECT_THAT(err, HasSubstr("[connect] Final short locate: " + std::to_string(c.expected_destinations) +
                               " destinations, " + std::to_string(c.expected_requests) + " requests\n"));
    EXPECT_EQ(connection->state.short_locate_destinations.size(), c.expected_destinations);
    EXPECT_EQ(connection->state.short_locate_requests.size(), c.expected_requests);
    // When the new stream sends no requests, the saved ones are kept in their original order.
    if (c.second_stream_requests.empty()) {
      ASSERT_EQ(connection->state.short_locate_requests.size(), 2u);
      EXPECT_EQ(connection->state.short_locate_requests[0].id, "1");
      EXPECT_EQ(connection->state.short_locate_requests[1].id, "2");
    }
    EXPECT_EQ(current_account_id(connection->state), "1002");
    EXPECT_EQ(client_of(*connection).tracking_id(), kSecondId);
    EXPECT_EQ(client_of(*connection).account_id(), "1002");
    // The reopened stream carried the cookie of the switch reply.
    EXPECT_THAT(platform_->stream().handshakes().at(1).value("Cookie").value_or(""),
                HasSubstr(std::string(testing::kSwitchCookie)));
  }
}

// The second script refuses the handshake, so the connect fails with the WebSocket error after
// exactly one switch request.
TEST_F(ConnectTest, FailingToReopenTheStreamFailsTheConnect) {
  FakePlatformOptions options;
  WsScript refused;
  refused.refuse = true;
  options.streams = {stream(kFirstId, {accounts("1001")}), refused};
  auto [connection, err] = run(options, "1002");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(),
            "WebSocket error: The WebSocket handshake was declined by the remote peer");
  EXPECT_EQ(platform_->http().requests_to("/api/accounts/switch").size(), 1u);
}

// With no configured account, the guard judges current account 1001: only paperMoney=true passes,
// and both false and absent are refused.
TEST_F(ConnectTest, LiveAccountGuardFollowsThePaperFlag) {
  struct Case {
    std::optional<bool> paper;
    bool passes;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}, Case{std::nullopt, false}}) {
    FakePlatformOptions options;
    options.streams = {stream(kFirstId, {accounts("1001", c.paper), route_set("1001")})};
    auto [connection, err] = run(options, std::nullopt);
    if (c.passes) {
      EXPECT_TRUE(connection.has_value()) << connection.error().message();
    } else {
      ASSERT_FALSE(connection.has_value());
      EXPECT_EQ(connection.error(), BrokerError::live_account_guard("1001", c.paper));
    }
  }
}

// The guard looks at the account that is current once the switch, the drain
// and the new stream are done, not at the one the first stream named.
TEST_F(ConnectTest, LiveAccountGuardJudgesTheAccountAfterTheSwitch) {
  // This lets the current account's paper flag differ per stream. 1002 is listed as live, so the
  // guard must refuse once the second stream makes it current.
  const auto accounts_with = [](const std::string& current, bool paper) {
    nlohmann::json body = {{"availableAccounts", {account("1001", true), account("1002", false)}},
                           {"currentAccount", account(current, paper)}};
    return envelope("ACCOUNTS", body.dump());
  };
  FakePlatformOptions options;
  options.streams = {stream(kFirstId, {accounts_with("1001", true), route_set("1001")}),
                     stream(kSecondId, {accounts_with("1002", false), route_set("1002")})};
  auto [connection, err] = run(options, "1002");
  ASSERT_FALSE(connection.has_value()) << err;
  EXPECT_EQ(connection.error(), BrokerError::live_account_guard("1002", false));
  EXPECT_EQ(platform_->stream().connections(), 2u);
}

// The "//" suffix is stripped: the login Referer is the bare base plus one slash, and the stream
// Origin and the client's base URL have no slash at all.
TEST_F(ConnectTest, TrailingSlashesLeaveTheBaseUrl) {
  FakePlatformOptions options;
  options.streams = {stream(kFirstId, {accounts("1001"), route_set("1001")})};
  auto [connection, err] = run(options, "1001", false, "//");
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  const auto logins = platform_->http().requests_to("/api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].value("Referer"), platform_->base_url() + "/");
  EXPECT_EQ(platform_->stream().handshakes().at(0).value("Origin"), platform_->base_url());
  EXPECT_EQ(client_of(*connection).base_url(), platform_->base_url());
}

TEST_F(ConnectTest, CredentialStoreFailuresAreConfigErrors) {
  struct Case {
    const char* refused_user;
    const char* message;
  };
  // Refusing either secret maps to a config error that names the secret and the store's reason.
  for (const Case& c : {Case{"username", "config error: Failed to load username from keyring: locked"},
                        Case{"password", "config error: Failed to load password from keyring: locked"}}) {
    store_->refuse(MemoryCredentialStore::Operation::Get, c.refused_user, "locked");
    // Default options with no streams; the failure must happen before any HTTP request is sent.
    auto [connection, err] = run({}, "1001");
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().message(), c.message);
    EXPECT_TRUE(platform_->http().requests().empty());  // nothing was sent
    // A fresh store is installed so the refusal does not carry into the next case.
    store_ = std::make_shared<MemoryCredentialStore>();
    (void)store_->set_secret(kCredentialService, "username", "demo");
    (void)store_->set_secret(kCredentialService, "password", "demo-password");
    set_credential_store_override(store_);
  }
}

// An exception from inside the sequence (memory that runs out or any other,
// thrown here by the credential store) fails the connect with an error; it
// never reaches the caller.
TEST_F(ConnectTest, ExceptionsInsideFailTheConnect) {
  // Returns the user name, then throws on the password read, so the exception comes from partway
  // through the credential loading.
  class ThrowingStore final : public CredentialStore {
   public:
    explicit ThrowingStore(bool out_of_memory) : out_of_memory_(out_of_memory) {}
    CredentialResult<void> set_secret(std::string_view, std::string_view, std::string_view) override {
      return {};
    }
    // The user name comes; the password read throws.
    CredentialResult<std::string> get_secret(std::string_view, std::string_view user) override {
      if (user == "username") return "demo";
      if (out_of_memory_) throw std::bad_alloc();
      throw std::runtime_error("boom");
    }

   private:
    bool out_of_memory_;
  };
  for (const bool out_of_memory : {true, false}) {
    SCOPED_TRACE(out_of_memory ? "std::bad_alloc" : "std::runtime_error");
    // Overrides the fixture's store for this iteration only.
    ScopedCredentialStore throwing(std::make_shared<ThrowingStore>(out_of_memory));
    std::optional<Outcome> outcome;
    // emplace inside EXPECT_NO_THROW keeps the outcome for the checks that follow, if no exception
    // escaped.
    EXPECT_NO_THROW(outcome.emplace(run({}, "1001")));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->connection.has_value());
    // std::bad_alloc maps to "out of memory", and any other exception to "unexpected failure: "
    // followed by its message.
    EXPECT_EQ(outcome->connection.error(),
              BrokerError::io(IoErrorKind::Other, out_of_memory ? "out of memory" : "unexpected failure: boom"));
    EXPECT_TRUE(platform_->http().requests().empty());
  }
}

}  // namespace
}  // namespace vexmoril::dxtrade::test_dxtrade_connect
