// The snapshot requests (account summary, positions, open orders) against the
// in-repo fake gateway.

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_gateway.h"
#include "ibkr/orders.h"
#include "ibkr/snapshot.h"
#include "ibkr/summary.h"

namespace test_ibkr_snapshot {

using namespace vexmoril;
using vexmoril::testing::FakeGateway;
using vexmoril::testing::GatewayScript;
using vexmoril::testing::open_order;
using vexmoril::testing::order_status;
namespace tws = vexmoril::ibkr::tws;

namespace {

// Turns a failed connect into an exception, so a test stops before it uses a null client.
std::shared_ptr<tws::Client> client_of(const FakeGateway& gateway, tws::ClientOptions options = {}) {
  auto client = tws::Client::connect(gateway.address(), 9, options);
  if (!client) throw std::runtime_error(client.error().message());
  return *client;
}

// The symbol "SYM" plus the con_id and a fixed avg_cost of 2.5 make every uid, key and cost
// predictable from account, con_id and position.
tws::PositionRow position_row(std::string account, std::int32_t con_id, double position) {
  tws::PositionRow row;
  row.account = std::move(account);
  row.contract.con_id = con_id;
  row.contract.symbol = "SYM" + std::to_string(con_id);
  row.position = position;
  row.avg_cost = 2.5;
  return row;
}

// Each open order takes the latest status its order had when the open order
// arrived; a status that comes after its open order changes nothing.
TEST(IbkrSnapshot, OpenOrdersTakeTheLatestEarlierStatusOfTheirOrder) {
  GatewayScript script;
  // Order 5 gets two statuses before its open order, and the later one, Filled, is the one
  // expected. Order 7's status comes only after its open order, so it stays PENDING without fills.
  // Order 6 expects remaining 8, which is derived as 10 minus its fill of 2.
  script.statuses_before_open_orders = {order_status(5, "PreSubmitted", 0, 0),
                                        order_status(6, "Submitted", 2, 100.5),
                                        order_status(5, "Filled", 10, 101.5)};
  script.open_orders = {{open_order(5), std::nullopt},
                        {open_order(7), order_status(7, "Filled", 10, 99)},
                        {open_order(6), std::nullopt}};
  FakeGateway gateway(script);
  auto client = client_of(gateway);

  struct Expected {
    std::string order_id;
    std::string status;
    std::optional<double> filled;
    std::optional<double> remaining;
    std::optional<double> average;
  };
  const Expected expected[] = {
      {"5", "FILLED", 10, 0, 101.5},
      {"7", "PENDING", std::nullopt, std::nullopt, std::nullopt},
      {"6", "WORKING", 2, 8, 100.5},
  };
  // The result follows the arrival order of the open orders (5, 7, 6), not the order of their ids.
  const std::vector<Order> orders = ibkr::fetch_open_orders(*client);
  ASSERT_EQ(orders.size(), std::size(expected));
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const Order& order = orders[i];
    const Expected& e = expected[i];
    SCOPED_TRACE("order " + e.order_id);
    EXPECT_EQ(order.orderId, e.order_id);
    EXPECT_EQ(order.status, e.status);
    EXPECT_EQ(order.filledQuantity, e.filled);
    EXPECT_EQ(order.remainingQuantity, e.remaining);
    EXPECT_EQ(order.averagePrice, e.average);
  }
}

TEST(IbkrSnapshot, SummaryKeepsNumbersOfTheAccountAndCancelsItsRequest) {
  GatewayScript script;
  // Only rows of exactly "DU111" count: matching is case-sensitive and a longer id like DU1110
  // does not match. The value must parse as a plain number, and "4e3" gives 4000. UnrealizedPnL
  // feeds openPl, the last row winning whatever its currency, and BuyingPower feeds
  // stockBuyingPower.
  script.summary = {
      {"DU111", "AccountType", "INDIVIDUAL", ""},
      {"DU111", "NetLiquidation", "", "USD"},           // empty: skipped
      {"DU111", "TotalCashValue", "1,000.00", "USD"},   // separators: skipped
      {"DU111", "SettledCash", "500", "USD"},           // requested, feeds nothing
      {"DU111", "UnrealizedPnL", "10", "USD"},
      {"DU111", "UnrealizedPnL", "-20.5", "EUR"},       // last one wins, whatever currency
      {"DU1110", "AvailableFunds", "1", "USD"},         // another account
      {"du111", "AvailableFunds", "2", "USD"},
      {"DU111", "BuyingPower", "4e3", "USD"},
  };
  FakeGateway gateway(script);
  auto client = client_of(gateway);

  const auto metrics = ibkr::fetch_account_summary(*client, "DU111");
  AccountMetrics expected;
  expected.openPl = -20.5;
  expected.stockBuyingPower = 4000;
  EXPECT_EQ(metrics, expected);

  // Kind 62 carries group "All" in field 3 and the tag list in field 4. The kind-63 message must
  // repeat its field 2, tying the cancellation to this request. It is waited for because it may
  // reach the gateway after the fetch returns.
  const auto requests = gateway.requests(62);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fields.at(3), "All");
  EXPECT_EQ(requests[0].fields.at(4), ibkr::summary_tag_text());
  ASSERT_TRUE(gateway.wait_for_requests(63, 1));
  EXPECT_EQ(gateway.requests(63)[0].fields.at(2), requests[0].fields.at(2));

  // Rows that are all text, or all of other accounts, give none.
  EXPECT_EQ(ibkr::fetch_account_summary(*client, "DU999"), std::nullopt);
  // update_script changes only the answers to later requests.
  gateway.update_script([](GatewayScript& g) { g.summary = {{"DU111", "AccountType", "INDIVIDUAL", ""}}; });
  EXPECT_EQ(ibkr::fetch_account_summary(*client, "DU111"), std::nullopt);
}

TEST(IbkrSnapshot, PositionsOfTheAccountWithoutZeros) {
  GatewayScript script;
  // Zero and negative zero are dropped, other accounts' rows are skipped, NaN is kept, and the
  // duplicate of 4321 appears twice.
  script.positions = {position_row("DU111", 4321, -100), position_row("DU222", 1, 5),
                      position_row("DU111", 2, 0.0), position_row("DU111", 3, -0.0),
                      position_row("DU111", 4, std::numeric_limits<double>::quiet_NaN()),
                      position_row("DU111", 4321, -100)};
  FakeGateway gateway(script);
  auto client = client_of(gateway);

  ::testing::internal::CaptureStderr();
  const auto positions = ibkr::fetch_positions(*client, "DU111");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  std::vector<std::string> uids;
  for (const auto& p : positions) uids.push_back(p.uid.value_or("?"));
  // A position that is not a number is not zero; a repeated contract stays twice.
  const std::vector<std::string> expected = {"DU111-4321", "DU111-4", "DU111-4321"};
  EXPECT_EQ(uids, expected);
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions[0].cost, 250.0);
  EXPECT_EQ(positions[0].positionKey, (PositionKey{"4321", "SYM4321"}));
  ASSERT_TRUE(gateway.wait_for_requests(64, 1));
}

TEST(IbkrSnapshot, RefusedRequests) {
  // Held in an optional so the gateway can be destroyed in the middle of the test.
  std::optional<FakeGateway> gateway(std::in_place);
  auto client = client_of(*gateway);
  // With the gateway gone the client cannot connect again to send anything.
  gateway.reset();

  ::testing::internal::CaptureStderr();
  const auto metrics = ibkr::fetch_account_summary(*client, "DU111");
  const std::string summary_err = ::testing::internal::GetCapturedStderr();
  // The summary fails silently, returning none. Positions fail with an empty list and exactly one
  // log line.
  EXPECT_EQ(metrics, std::nullopt);
  EXPECT_EQ(summary_err, "");

  ::testing::internal::CaptureStderr();
  const auto positions = ibkr::fetch_positions(*client, "DU111");
  const std::string positions_err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(positions.empty());
  EXPECT_TRUE(positions_err.starts_with("[ibkr] failed to fetch positions: ")) << positions_err;
  EXPECT_TRUE(positions_err.ends_with("\n"));
  EXPECT_EQ(std::count(positions_err.begin(), positions_err.end(), '\n'), 1);
}

// However the reading stopped, the request is cancelled: also when the
// gateway's error ended it, and when the gateway never finished answering.
TEST(IbkrSnapshot, SummaryEndedByTheGatewayOrByTheBoundIsCancelledToo) {
  GatewayScript script;
  // Gateway error 322 on the summary request yields none, and a matching kind-63 cancellation is
  // still sent.
  script.error_for_request[62] = {322, "Error processing request: too many account summary requests"};
  FakeGateway gateway(script);
  tws::ClientOptions options;
  // The short timeout keeps the unanswered-request cases fast, and the timeout message reports it
  // in ms.
  options.request_timeout = std::chrono::milliseconds(100);
  auto client = client_of(gateway, options);

  EXPECT_EQ(ibkr::fetch_account_summary(*client, "DU111"), std::nullopt);
  ASSERT_TRUE(gateway.wait_for_requests(63, 1));
  EXPECT_EQ(gateway.requests(63)[0].fields.at(2), gateway.requests(62).at(0).fields.at(2));

  // The second round leaves request 62 unanswered, so the client times out. The second
  // cancellation must match the second request.
  gateway.update_script([](GatewayScript& g) {
    g.error_for_request.clear();
    g.ignore_requests = {62};
  });
  EXPECT_EQ(ibkr::fetch_account_summary(*client, "DU111"), std::nullopt);
  ASSERT_TRUE(gateway.wait_for_requests(63, 2));
  EXPECT_EQ(gateway.requests(63)[1].fields.at(2), gateway.requests(62).at(1).fields.at(2));
}

TEST(IbkrSnapshot, PositionsThatNeverEndAreAFailedRequest) {
  GatewayScript script;
  // The positions request is never answered. The fetch times out and logs it, returns nothing, and
  // still sends a kind-64 message.
  script.ignore_requests = {61};
  FakeGateway gateway(script);
  tws::ClientOptions options;
  options.request_timeout = std::chrono::milliseconds(100);
  auto client = client_of(gateway, options);

  ::testing::internal::CaptureStderr();
  const auto positions = ibkr::fetch_positions(*client, "DU111");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(positions.empty());
  EXPECT_TRUE(err.starts_with("[ibkr] failed to fetch positions: timed out after 100 ms")) << err;
  ASSERT_TRUE(gateway.wait_for_requests(64, 1));
}

}  // namespace

}  // namespace test_ibkr_snapshot
