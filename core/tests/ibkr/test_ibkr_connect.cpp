// The connect sequence against the in-repo fake gateway on 127.0.0.1.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_gateway.h"
#include "ibkr/connect.h"
#include "ibkr/connect_text.h"
#include "test_ports.h"

namespace test_ibkr_connect {

using namespace vexmoril;
using vexmoril::testing::closed_loopback_port;
using vexmoril::testing::FakeGateway;
using vexmoril::testing::GatewayError;
using vexmoril::testing::GatewayScript;
namespace tws = vexmoril::ibkr::tws;

namespace {

// Appended to the error when the gateway closes on the handshake or refuses the client id.
constexpr std::string_view kRejectionHint =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
    "failed). Check that TWS is running and API connections are enabled.";
// Appended to the error when nothing is listening at the address.
constexpr std::string_view kNotRunningHint =
    " \u2014 is TWS/Gateway running and accepting API connections?";

// With client_id set to nullopt, the connect picks an id itself. The tests below show that id to
// be 2001 plus the process-wide connect counter.
Config ibkr_config(std::optional<std::string> address, std::optional<std::int32_t> client_id = 42,
                   std::optional<std::string> account = std::nullopt, bool allow_live = false) {
  Config config;
  config.broker.broker_type = BrokerType::Ibkr;
  config.broker.gateway_address = std::move(address);
  config.broker.client_id = client_id;
  config.account.id = std::move(account);
  config.account.allow_live = allow_live;
  return config;
}

// One connect's result and what it wrote on standard error; a connection
// made is dropped with the attempt.
struct Attempt {
  // Moving the result in and deleting the copy constructor keeps the disconnect in the destructor
  // to a single run per connection.
  Result<BrokerConnection> result;
  std::string err;
  Attempt(Result<BrokerConnection> r, std::string e) : result(std::move(r)), err(std::move(e)) {}
  Attempt(const Attempt&) = delete;
  ~Attempt() {
    if (result) result->broker->disconnect();
  }
};

// Captures standard error around the connect, so the connect's progress lines end up in err.
Attempt attempt(const Config& config, const ibkr::Timings& timings = {}) {
  ::testing::internal::CaptureStderr();
  auto result = ibkr::connect(config, timings);
  std::string err = ::testing::internal::GetCapturedStderr();
  return Attempt(std::move(result), std::move(err));
}

// Text for test messages, whichever way the connect went.
std::string error_text(const Attempt& a) {
  return a.result ? std::string("(connected)") : a.result.error().message();
}

// Field 2 of every request with id 71 the gateway saw, parsed as an integer, in the order they
// arrived.
std::vector<std::int32_t> client_ids_sent(const FakeGateway& gateway) {
  std::vector<std::int32_t> ids;
  for (const auto& request : gateway.requests(71)) ids.push_back(std::stoi(request.fields.at(2)));
  return ids;
}

// A USD stock position for the given account and contract id.
tws::PositionRow position_row(std::string account, std::int32_t con_id, std::string symbol,
                              double position, double avg_cost) {
  tws::PositionRow row;
  row.account = std::move(account);
  row.contract.con_id = con_id;
  row.contract.symbol = std::move(symbol);
  row.contract.sec_type = "STK";
  row.contract.currency = "USD";
  row.position = position;
  row.avg_cost = avg_cost;
  return row;
}

// Each connect adds the counter to its base id. Starting from offset 0, the three connects send
// 2001, 2002, and 7+0+2 = 9. A configured id is offset as well, not used as given.
TEST(IbkrConnect, ClientIdsFollowTheProcessCounterAndTheLinesNameThem) {
  FakeGateway gateway;
  // Whatever connects ran before in this process set the offset.
  const std::uint32_t offset = ibkr::connects_begun();
  const auto expected_id = [&](std::int32_t base, std::uint32_t nth) {
    return static_cast<std::int32_t>(base + offset + nth);
  };

  const Attempt first = attempt(ibkr_config(gateway.address(), std::nullopt));
  ASSERT_TRUE(first.result) << error_text(first);
  const Attempt second = attempt(ibkr_config(gateway.address(), std::nullopt));
  ASSERT_TRUE(second.result) << error_text(second);
  const Attempt third = attempt(ibkr_config(gateway.address(), 7));
  ASSERT_TRUE(third.result) << error_text(third);

  EXPECT_EQ(client_ids_sent(gateway),
            (std::vector<std::int32_t>{expected_id(2001, 0), expected_id(2001, 1), expected_id(7, 2)}));
  EXPECT_NE(first.err.find(fmt::format("[ibkr] connecting to {} with client_id={}\n",
                                       gateway.address(), expected_id(2001, 0))),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("[ibkr] connected successfully (server_version=178)\n"), std::string::npos)
      << first.err;
  EXPECT_NE(third.err.find(fmt::format("client_id={}\n", expected_id(7, 2))), std::string::npos);
}

TEST(IbkrConnect, FailuresCarryTheAddressTheIdAndAHint) {
  // A gateway that closes on the handshake, one that refuses the client id,
  // nothing listening, and an address the client cannot even parse.
  FakeGateway closing([] {
    GatewayScript script;
    script.reject_handshake = true;
    return script;
  }());
  FakeGateway duplicate([] {
    GatewayScript script;
    script.connect_error = GatewayError{326, "Unable to connect as the client id is already in use."};
    return script;
  }());
  // A loopback port with nothing listening, so the connect is refused.
  const std::string refused = fmt::format("127.0.0.1:{}", closed_loopback_port());

  struct Case {
    std::string address;
    std::string_view hint;
  };
  // Every case must start with the address and end with its hint. An address that cannot be parsed
  // gets no hint.
  const Case cases[] = {
      {closing.address(), kRejectionHint},
      {duplicate.address(), kRejectionHint},
      {refused, kNotRunningHint},
      {"127.0.0.1:notaport", ""},
  };
  for (const auto& c : cases) {
    const Attempt a = attempt(ibkr_config(c.address, 5));
    ASSERT_FALSE(a.result) << c.address;
    ASSERT_TRUE(a.result.error().is<BrokerError::Config>());
    const std::string& text = a.result.error().get_if<BrokerError::Config>()->text;
    const std::string prefix = fmt::format("Failed to connect to TWS/Gateway at {} (client_id=", c.address);
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(text.ends_with(c.hint)) << text;
    if (c.hint.empty()) {
      // With no hint, the dash that joins a hint to the message must not appear anywhere.
      EXPECT_EQ(text.find("\u2014"), std::string::npos) << text;
    }
    // The first line comes before the failure, the second never.
    EXPECT_NE(a.err.find(fmt::format("[ibkr] connecting to {} with client_id=", c.address)), std::string::npos);
    EXPECT_EQ(a.err.find("[ibkr] connected successfully"), std::string::npos) << a.err;
  }
}

// The gateway drops the connection on the first N requests with id 17. Three drops followed by an
// answer still connect, while four drops exhaust the attempts. Both cases send exactly four
// requests, so four attempts is the limit.
TEST(IbkrConnect, ManagedAccountsAreRetriedOnConnectionReset) {
  struct Case {
    int resets;
    bool connects;
  };
  for (const Case c : {Case{3, true}, Case{4, false}}) {
    FakeGateway gateway([&] {
      GatewayScript script;
      script.close_on_request[17] = c.resets;
      return script;
    }());
    const Attempt a = attempt(ibkr_config(gateway.address()));
    EXPECT_EQ(gateway.requests(17).size(), 4u) << c.resets;
    if (c.connects) {
      EXPECT_TRUE(a.result) << error_text(a);
    } else {
      ASSERT_FALSE(a.result);
      EXPECT_TRUE(a.result.error().get_if<BrokerError::Config>()->text.starts_with(
          "Failed to get managed accounts: "))
          << error_text(a);
    }
  }
}

// Only a connection reset is worth another attempt: the gateway's refusal
// and an answer that never came end the connect at the first one.
TEST(IbkrConnect, ManagedAccountsAreNotRetriedOnOtherFailures) {
  struct Case {
    GatewayScript script;
    std::chrono::milliseconds answer_wait;
    std::string text;
  };
  // One script answers request 17 with a gateway error, and the other never answers it.
  GatewayScript refused;
  refused.error_for_request[17] = {321, "Error validating request: read-only"};
  GatewayScript silent;
  silent.ignore_requests = {17};
  // The refusal comes at once; the long wait keeps a slow machine from
  // turning it into a time-out.
  for (const Case& c : {Case{refused, std::chrono::seconds(30),
                             "Failed to get managed accounts: TWS error 321: Error validating request: "
                             "read-only"},
                        Case{silent, std::chrono::milliseconds(100),
                             "Failed to get managed accounts: timed out after 100 ms waiting for the "
                             "gateway's answer to the managed-accounts request"}}) {
    // The answer wait sets the bound that the time-out message quotes, here 100 ms.
    ibkr::Timings timings;
    timings.answer_wait = c.answer_wait;
    FakeGateway gateway(c.script);
    const Attempt a = attempt(ibkr_config(gateway.address()), timings);
    ASSERT_FALSE(a.result) << c.text;
    EXPECT_EQ(a.result.error(), BrokerError::config(c.text));
    // A single request shows that neither failure was retried.
    EXPECT_EQ(gateway.requests(17).size(), 1u) << c.text;
  }
}

// An empty list of managed accounts fails the connect instead of leaving it with no account.
TEST(IbkrConnect, AnEmptyAccountListEndsTheConnect) {
  FakeGateway empty([] {
    GatewayScript script;
    script.managed_accounts = "";
    return script;
  }());
  const Attempt none = attempt(ibkr_config(empty.address()));
  ASSERT_FALSE(none.result);
  EXPECT_EQ(none.result.error(), BrokerError::config("No managed accounts returned by TWS"));
}

// A configured id is chosen only on an exact, case-sensitive match, and otherwise the first listed
// account is used. Empty entries from the comma list are kept, and an empty configured id matches
// such an empty entry: "DU111," with "" gives "". An account counts as paper when its id starts
// with DU.
TEST(IbkrConnect, ChoosesTheActiveAccount) {
  struct Case {
    std::string managed;
    std::optional<std::string> configured;
    std::vector<std::string> listed;
    std::string active;
  };
  const Case cases[] = {
      {"DU111,U222", "U222", {"DU111", "U222"}, "U222"},
      {"DU111,U222", "u222", {"DU111", "U222"}, "DU111"},
      {"DU111,U222", "U333", {"DU111", "U222"}, "DU111"},
      {"DU111,U222", std::nullopt, {"DU111", "U222"}, "DU111"},
      {"DU111,", "", {"DU111", ""}, ""},
      {"DU111,,DU333", "DU333", {"DU111", "", "DU333"}, "DU333"},
  };
  for (const auto& c : cases) {
    FakeGateway gateway([&] {
      GatewayScript script;
      script.managed_accounts = c.managed;
      return script;
    }());
    // allow_live is on, so choosing a live U account is not refused by the guard.
    const Attempt a = attempt(ibkr_config(gateway.address(), 42, c.configured, /*allow_live=*/true));
    ASSERT_TRUE(a.result) << c.managed << ": " << error_text(a);
    const AccountState& state = a.result->state;
    std::vector<std::string> listed;
    for (const Account& account : state.accounts) listed.push_back(account.id);
    EXPECT_EQ(listed, c.listed) << c.managed;
    ASSERT_TRUE(state.current_account.has_value());
    EXPECT_EQ(state.current_account->id, c.active) << c.managed;
    EXPECT_EQ(state.current_account->paper, c.active.starts_with("DU"));
    // The profit-and-loss subscription is for the active account.
    ASSERT_TRUE(gateway.wait_for_requests(92, 1));
    EXPECT_EQ(gateway.requests(92)[0].fields.at(2), c.active);
  }
}

// Only a live account with allow_live off is refused. A paper DU account connects either way.
TEST(IbkrConnect, LiveAccountGuard) {
  struct Case {
    std::string configured;
    bool allow_live;
    bool connects;
  };
  const Case cases[] = {
      {"U222", false, false},
      {"U222", true, true},
      {"DU111", false, true},
      {"DU111", true, true},
  };
  for (const auto& c : cases) {
    FakeGateway gateway([] {
      GatewayScript script;
      script.managed_accounts = "DU111,U222";
      return script;
    }());
    const Attempt a = attempt(ibkr_config(gateway.address(), 42, c.configured, c.allow_live));
    EXPECT_EQ(a.result.has_value(), c.connects) << c.configured << " " << c.allow_live;
    if (!c.connects) {
      ASSERT_FALSE(a.result);
      EXPECT_EQ(a.result.error(), BrokerError::live_account_guard("U222", false));
      EXPECT_NE(a.result.error().message().find("paperMoney=Some(false)"), std::string::npos);
      // Nothing further was asked for the refused account.
      for (const std::int32_t later : {61, 16, 62, 92}) {
        EXPECT_TRUE(gateway.requests(later).empty()) << later;
      }
    }
  }
}

// The summary rows here give no metrics: one has no currency and the other belongs to an account
// that is not managed. Positions and orders stay empty, yet each of the four requests is still
// sent once.
TEST(IbkrConnect, AppliesOnlyNonEmptySnapshotParts) {
  FakeGateway empty([] {
    GatewayScript script;
    script.managed_accounts = "DU111";
    script.summary = {{"DU111", "AccountType", "INDIVIDUAL", ""}, {"DU999", "NetLiquidation", "5", "USD"}};
    return script;
  }());
  const Attempt bare = attempt(ibkr_config(empty.address()));
  ASSERT_TRUE(bare.result) << error_text(bare);
  EXPECT_TRUE(bare.result->state.positions.empty());
  EXPECT_TRUE(bare.result->state.orders.empty());
  EXPECT_FALSE(bare.result->state.metrics.has_value());
  EXPECT_TRUE(bare.result->state.buffered_positions.empty());
  EXPECT_TRUE(bare.result->state.buffered_orders.empty());
  // The three snapshot requests and both subscriptions were made.
  // (The last request is sent without waiting for an answer.)
  ASSERT_TRUE(empty.wait_for_requests(92, 1));
  for (const std::int32_t request : {61, 16, 62, 92}) {
    EXPECT_EQ(empty.requests(request).size(), 1u) << request;
  }

  FakeGateway full([] {
    GatewayScript script;
    script.managed_accounts = "DU111,DU222";
    script.positions = {position_row("DU111", 4321, "MSFT", -100, 2.5),
                        position_row("DU222", 1, "IBM", 5, 1), position_row("DU111", 2, "F", 0, 9)};
    tws::OpenOrder mine;
    mine.contract = tws::stock_contract("AAPL");
    mine.order.order_id = 7;
    mine.order.action = "BUY";
    mine.order.order_type = "LMT";
    mine.order.total_quantity = 10;
    mine.order.lmt_price = 150;
    mine.order.tif = "DAY";
    mine.order.account = "DU111";
    mine.state.status = "Submitted";
    // A copy of the order that differs only in its id and in belonging to the other account.
    tws::OpenOrder theirs = mine;
    theirs.order.order_id = 8;
    theirs.order.account = "DU222";
    script.open_orders = {{mine, std::nullopt}, {theirs, std::nullopt}};
    script.summary = {{"DU111", "NetLiquidation", "1000.5", "USD"}};
    return script;
  }());
  const Attempt a = attempt(ibkr_config(full.address()));
  ASSERT_TRUE(a.result) << error_text(a);
  const AccountState& state = a.result->state;
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].uid, "DU111-4321");
  // Open orders of every account are kept under the active account.
  ASSERT_EQ(state.orders.size(), 2u);
  EXPECT_EQ(state.orders[0].orderId, "7");
  EXPECT_EQ(state.orders[1].account, "DU222");
  ASSERT_TRUE(state.metrics.has_value());
  // Only the DU111 NetLiquidation row exists, and it becomes the metrics value 1000.5.
  EXPECT_EQ(state.metrics->netLiquidation, 1000.5);
}

}  // namespace

}  // namespace test_ibkr_connect
