// vexmoril-cli run as a user runs it, against the fake TWS gateway on 127.0.0.1.

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_sandbox.h"
#include "fake_gateway.h"

namespace vexmoril::testing::test_end_to_end_ibkr {
namespace {

using namespace std::chrono_literals;

// Builds a stock position row for one account, with the contract id set after the contract is
// made.
tws::PositionRow position_row(std::string account, std::int32_t con_id, std::string symbol,
                              double position, double avg_cost) {
  tws::PositionRow row;
  row.account = std::move(account);
  row.contract = tws::stock_contract(std::move(symbol));
  row.contract.con_id = con_id;
  row.position = position;
  row.avg_cost = avg_cost;
  return row;
}

// The order type follows the limit: a limit price gives "LMT", none gives "MKT". The time in force
// is always DAY and the account is always DU111.
tws::OpenOrder open_order(std::int32_t id, std::string symbol, std::string action, double quantity,
                          std::optional<double> limit, std::string status) {
  tws::OpenOrder order;
  order.contract = tws::stock_contract(std::move(symbol));
  order.order.order_id = id;
  order.order.action = std::move(action);
  order.order.total_quantity = quantity;
  order.order.order_type = limit ? "LMT" : "MKT";
  order.order.lmt_price = limit;
  order.order.tif = "DAY";
  order.order.account = "DU111";
  order.state.status = std::move(status);
  return order;
}

// Two managed accounts; DU111 holds two of the three positions and all summary rows but one. The
// status report for DU111 shows Equity 25000.75 from EquityWithLoanValue, not NetLiquidation, and
// prints AvailableFunds 9000.126 as 9000.13.
GatewayScript sample_account() {
  GatewayScript script;
  script.managed_accounts = "DU111,U222";
  script.positions = {position_row("DU111", 265598, "MSFT", 100, 310.25),
                      position_row("DU111", 9, "BRK B", -3, 12.5),
                      position_row("U222", 8, "IBM", 5, 1)};
  script.open_orders = {{open_order(7, "AAPL", "BUY", 10, 150.5, "Submitted"), std::nullopt}};
  script.summary = {{"DU111", "NetLiquidation", "1000.5", "USD"},
                    {"DU111", "EquityWithLoanValue", "25000.75", "USD"},
                    {"DU111", "TotalCashValue", "12000", "USD"},
                    {"DU111", "AvailableFunds", "9000.126", "USD"},
                    {"DU111", "InitMarginReq", "300", "USD"},
                    {"DU111", "UnrealizedPnL", "-42.5", "USD"},
                    {"U222", "NetLiquidation", "5", "USD"}};
  return script;
}

// base_url is a fixed address that the connect line prints; the gateway itself is reached at
// gateway_address. account_table is appended last, after client_id.
std::string ibkr_config(const std::string& address, const std::string& account_table = "") {
  return fmt::format(
      "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://127.0.0.1\"\n"
      "gateway_address = \"{}\"\nclient_id = 7\n{}",
      address, account_table);
}

class IbkrRun : public ::testing::Test {
 protected:
  // gateway is declared before sandbox, so it exists when SetUp reads its address.
  FakeGateway gateway{sample_account()};
  CliSandbox sandbox;
  void SetUp() override { sandbox.write_config(ibkr_config(gateway.address())); }

  // Connecting names base_url, and the [ibkr] lines name the gateway's real address and client_id
  // 7 from ibkr_config.
  std::string connect_lines() const {
    return fmt::format(
        "Connecting to http://127.0.0.1...\n"
        "[ibkr] connecting to {} with client_id=7\n"
        "[ibkr] connected successfully (server_version=178)\n",
        gateway.address());
  }
};

TEST_F(IbkrRun, EveryReport) {
  const struct {
    const char* subcommand;
    const char* out;
  } cases[] = {
      {"status",
       "=== Account Status ===\n"
       "Account:  DU111 (DU111)\n"
       "Type:     Paper\n"
       "Currency: USD\n"
       "\n"
       "--- Metrics ---\n"
       "Equity:              25000.75\n"
       "Cash Balance:        12000.00\n"
       "Available Funds:      9000.13\n"
       "Open P&L:              -42.50\n"
       "Initial Margin:        300.00\n"
       "\n"
       "Positions: 2\n"
       "Orders:    1\n"},
      {"positions",
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "MSFT          100.0     31025.00       310.25\n"
       "BRK B          -3.0        37.50        12.50\n"},
      {"orders",
       "Symbol       Side     Type      Qty      Price     Status\n"
       "----------------------------------------------------------\n"
       "AAPL          BUY    LIMIT      0.0       0.00    WORKING\n"},
      {"accounts",
       "=== Accounts ===\n"
       "  DU111 (DU111) - Paper  *\n"
       "  U222 (U222) - Live \n"},
  };
  // Unlike the DXtrade runs, these run one after another against the same gateway.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subcommand);
    // For DU111, positions show MSFT at 100 × 310.25 = 31025.00 and BRK B as 37.50 with cost basis
    // 12.50; the U222 position does not appear.
    const ChildResult result = sandbox.run({c.subcommand});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, connect_lines());
  }
}

TEST_F(IbkrRun, ConfiguredAccountAndConfigPathOption) {
  // The default location holds a broken file: -c must be what is read.
  sandbox.write_config("not toml [");
  // The file selects U222 and allows live accounts, so the accounts report moves its * mark to
  // U222.
  const auto other = sandbox.appdata() / "elsewhere.toml";
  write_file(other, ibkr_config(gateway.address(), "[account]\nid = \"U222\"\nallow_live = true\n"));
  const ChildResult result = sandbox.run({"-c", other.string(), "accounts"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "=== Accounts ===\n"
            "  DU111 (DU111) - Paper \n"
            "  U222 (U222) - Live  *\n");
}

TEST_F(IbkrRun, LiveAccountIsRefused) {
  // Selecting U222 without allow_live is refused after a successful connect, so the connect lines
  // still come first.
  sandbox.write_config(ibkr_config(gateway.address(), "[account]\nid = \"U222\"\n"));
  const ChildResult result = sandbox.run({"status"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, connect_lines() +
                            "Connection failed: live account guard: account U222 is not a paper "
                            "account (paperMoney=Some(false)). Set allow_live = true to trade on "
                            "live accounts.\n");
}

TEST(IbkrRunWithoutGateway, ConnectionFailure) {
  // The address comes from a gateway that was bound and then destroyed at the end of the inner
  // block.
  std::string address;
  {
    FakeGateway gone;  // bound, then closed: nothing listens there any more
    address = gone.address();
  }
  CliSandbox sandbox;
  sandbox.write_config(ibkr_config(address));
  const ChildResult result = sandbox.run({"orders"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // Only the failure line is kept, and only its two ends are checked, because the operating
  // system's error text sits between them.
  const std::string failure = lines_starting_with(result.err, "Connection failed: ");
  EXPECT_TRUE(failure.starts_with(fmt::format(
      "Connection failed: config error: Failed to connect to TWS/Gateway at {} (client_id=7): ",
      address)))
      << result.err;
  EXPECT_TRUE(failure.ends_with(" \u2014 is TWS/Gateway running and accepting API connections?\n"))
      << result.err;
}

TEST_F(IbkrRun, ProbeHistoryDumpsOrderUpdates) {
  // The updates are pushed only once the CLI is listening, so both land in its listening window.
  auto child = sandbox.start({"probe-history"});
  ASSERT_TRUE(child->wait_for_err("POST sent, listening for WS response...\n", 40s))
      << child->err_so_far();
  // An order pushed with status PreSubmitted shows up as PENDING, with its fill fields null.
  tws::OpenOrder update = open_order(8, "TSLA", "SELL", 3, std::nullopt, "PreSubmitted");
  gateway.push_open_order(update);
  tws::OrderStatus filled;
  filled.order_id = 8;
  filled.status = "Filled";
  filled.filled = 3;
  filled.remaining = 0;
  filled.avg_fill_price = 251.5;
  // The status update for the same order id brings the fill: 3 filled, 0 remaining, average 251.5.
  gateway.push_order_status(filled);
  const ChildResult result = child->wait(30s);
  ASSERT_EQ(result.exit_status, 0) << result.err;

  const std::string window = lines_starting_with(result.err, "POST /api/orders/historyToOrders");
  // The handshake lines must come before the window, and must show only the one sample order.
  EXPECT_EQ(lines_starting_with(result.err, "Orders from WS handshake:") +
                lines_starting_with(result.err, "  [handshake]") + window,
            "Orders from WS handshake: 1\n"
            "  [handshake] AAPL WORKING chain=7\n" + window);
  EXPECT_FALSE(window.empty()) << result.err;
  // A position poll may or may not land inside the ten seconds.
  const std::string others = lines_starting_with(result.err, "[ws] other event:");
  EXPECT_TRUE(others.empty() || others == "[ws] other event: Discriminant(4)\n") << result.err;

  const std::string order_json = R"({
  "account": "DU111",
  "orderId": "8",
  "orderCode": null,
  "version": null,
  "clientOrderId": null,
  "actionCode": null,
  "legCount": null,
  "type": "MARKET",
  "instrument": "TSLA",
  "status": "%STATUS%",
  "finalStatus": null,
  "side": "SELL",
  "tif": "DAY",
  "legs": null,
  "issueTime": null,
  "transactionTime": null,
  "orderChainId": "8",
  "quantity": 3.0,
  "limitPrice": null,
  "averagePrice": %AVERAGE%,
  "filledQuantity": %FILLED%,
  "remainingQuantity": %REMAINING%,
  "timeInForce": "DAY"
}
)";
  // Each placeholder appears once in order_json, so a single find and replace per key fills it.
  auto fill = [&](std::string status, std::string average, std::string filled_qty,
                  std::string remaining) {
    std::string text = order_json;
    for (auto [key, value] : {std::pair{"%STATUS%", status}, {"%AVERAGE%", average},
                              {"%FILLED%", filled_qty}, {"%REMAINING%", remaining}}) {
      text.replace(text.find(key), std::string(key).size(), value);
    }
    return text;
  };
  // Two events in push order: the open order first, then the fill, for a total of 2.
  EXPECT_EQ(result.out, "=== ORDERS event: account=DU111 count=1 ===\n" +
                            fill("PENDING", "null", "null", "null") +
                            "=== ORDERS event: account=DU111 count=1 ===\n" +
                            fill("FILLED", "251.5", "3.0", "0.0") + "Total orders received: 2\n");
}

}  // namespace
}  // namespace vexmoril::testing::test_end_to_end_ibkr
