/*
 * Checks the plain-text reports that print_status, print_positions, print_orders and
 * print_accounts write from an AccountState to a stream, with render capturing each as a string.
 * The tests pin number rounding, column alignment, the ? placeholder for absent text, and which
 * lines are left out when values are absent.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "reports.h"

namespace vexmoril::cli::test_reports {
namespace {

// Print is any callable taking the stream and the state, so the report functions can be passed by
// name.
template <class Print>
std::string render(Print print, const AccountState& state) {
  std::ostringstream out;
  print(out, state);
  return out.str();
}

// Types and currency default to absent, so most calls name only the id, the name and the paper
// flag.
Account account(std::string id, std::optional<std::string> name, std::optional<bool> paper,
                std::optional<std::vector<std::string>> types = std::nullopt,
                std::optional<std::string> currency = std::nullopt) {
  Account a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.paper = paper;
  a.trade_asset_types = std::move(types);
  a.currency = std::move(currency);
  return a;
}

// Each metric label is padded to 17 columns and its value right-aligned in 12 with two decimals.
// So 98765.4321 prints as 98765.43 after 4 spaces, and -12.346 rounds to -12.35. A 15-character
// value such as the initial margin is not cut; it widens its line instead.
TEST(StatusReport, FullSnapshot) {
  AccountState state;
  state.current_account = account("ACC-1", "Main", true, std::nullopt, "USD");
  AccountMetrics metrics;
  metrics.equity = 100000.0;
  metrics.cashWithoutLoan = 98765.4321;
  metrics.availableFunds = -12.346;
  metrics.openPl = 0.006;
  metrics.initialMargin = 123456789012.0;
  state.metrics = metrics;
  state.positions.resize(2);
  state.orders.resize(3);
  EXPECT_EQ(render(print_status, state),
            "=== Account Status ===\n"
            "Account:  ACC-1 (Main)\n"
            "Type:     Paper\n"
            "Currency: USD\n"
            "\n"
            "--- Metrics ---\n"
            "Equity:             100000.00\n"
            "Cash Balance:        98765.43\n"
            "Available Funds:       -12.35\n"
            "Open P&L:                0.01\n"
            "Initial Margin:  123456789012.00\n"
            "\n"
            "Positions: 2\n"
            "Orders:    3\n");
}

TEST(StatusReport, AbsentValuesLeaveTheirLinesOut) {
  AccountState state;
  // An empty state keeps only the heading, the blank line and the two counts.
  EXPECT_EQ(render(print_status, state), "=== Account Status ===\n\nPositions: 0\nOrders:    0\n");

  // No name, no paper flag, no currency; metrics present with only equity.
  state.current_account = account("U1", std::nullopt, std::nullopt);
  // An absent name prints as (?), an absent paper flag as Live, and an absent currency drops its
  // line.
  state.metrics = AccountMetrics{};
  state.metrics->equity = 5.0;
  EXPECT_EQ(render(print_status, state),
            "=== Account Status ===\n"
            "Account:  U1 (?)\n"
            "Type:     Live\n"
            "\n"
            "--- Metrics ---\n"
            "Equity:                  5.00\n"
            "\n"
            "Positions: 0\n"
            "Orders:    0\n");

  state.current_account->paper = false;
  // Metrics that are present but hold no values still print the section heading and its blank
  // line; a false paper flag reads Live, the same as an absent one.
  state.metrics = AccountMetrics{};
  EXPECT_EQ(render(print_status, state),
            "=== Account Status ===\n"
            "Account:  U1 (?)\n"
            "Type:     Live\n"
            "\n"
            "--- Metrics ---\n"
            "\n"
            "Positions: 0\n"
            "Orders:    0\n");
}

TEST(PositionsReport, EmptyAndRows) {
  AccountState state;
  EXPECT_EQ(render(print_positions, state), "No open positions.\n");

  // A row names its position by the symbol, else by the second part of its positionKey, else by ?;
  // quantity has one decimal (-2.26 gives -2.3) and absent cost values print 0.00.
  Position with_symbol;
  with_symbol.symbol = "AAPL";
  with_symbol.quantity = 100;
  with_symbol.cost = 15012.5;
  with_symbol.costBasis = 150.126;
  Position by_code;
  by_code.positionKey = PositionKey{"inst-1", "POS-77"};
  by_code.quantity = -2.26;
  Position key_without_code;
  key_without_code.positionKey = PositionKey{"inst-2", std::nullopt};
  // A symbol wider than its column is not cut; it pushes the rest of the row to the right.
  Position long_symbol;
  long_symbol.symbol = "VERYLONGSYMBOL";
  long_symbol.quantity = 123456789.0;
  state.positions = {with_symbol, by_code, key_without_code, Position{}, long_symbol};

  EXPECT_EQ(render(print_positions, state),
            "Symbol          Qty         Cost   Cost Basis\n"
            "----------------------------------------------\n"
            "AAPL          100.0     15012.50       150.13\n"
            "POS-77         -2.3         0.00         0.00\n"
            "?               0.0         0.00         0.00\n"
            "?               0.0         0.00         0.00\n"
            "VERYLONGSYMBOL 123456789.0         0.00         0.00\n");
}

TEST(OrdersReport, EmptyAndFirstLegColumns) {
  AccountState state;
  EXPECT_EQ(render(print_orders, state), "No pending orders.\n");

  // Qty and Price come from the first leg only, 10 and 412.345 here; the order's own quantity and
  // limit price are ignored.
  Order two_legs;
  two_legs.instrument = "MSFT";
  two_legs.side = "BUY";
  two_legs.type = "LIMIT";
  two_legs.status = "WORKING";
  two_legs.quantity = 999;      // the order's own values are not shown
  two_legs.limitPrice = 999;
  OrderLeg first;
  first.quantity = 10;
  first.price = 412.345;
  OrderLeg second;
  second.quantity = 5;
  second.price = 1;
  two_legs.legs = std::vector<OrderLeg>{first, second};

  // Absent legs, an empty leg list and a leg without values all print 0.0 and 0.00, and absent
  // texts print ?.
  Order no_legs;
  no_legs.status = "PLACED";
  Order empty_legs;
  empty_legs.instrument = "X";
  empty_legs.legs = std::vector<OrderLeg>{};
  Order leg_without_values;
  leg_without_values.legs = std::vector<OrderLeg>{OrderLeg{}};
  // SELL_SHORT is wider than the Side column and shifts the rest of its row.
  leg_without_values.side = "SELL_SHORT";
  state.orders = {two_legs, no_legs, empty_legs, leg_without_values};

  EXPECT_EQ(render(print_orders, state),
            "Symbol       Side     Type      Qty      Price     Status\n"
            "----------------------------------------------------------\n"
            "MSFT          BUY    LIMIT     10.0     412.35    WORKING\n"
            "?               ?        ?      0.0       0.00     PLACED\n"
            "X               ?        ?      0.0       0.00          ?\n"
            "?          SELL_SHORT        ?      0.0       0.00          ?\n");
}

// Each row ends with Paper or Live, then a space, then the asset types joined by comma and space,
// so absent or empty types leave a trailing blank; the current account adds a space and an
// asterisk.
TEST(AccountsReport, MarkerAndTrailingBlank) {
  AccountState state;
  state.accounts = {
      account("A1", "Main", true, std::vector<std::string>{"STOCK", "OPTION"}),
      account("A2", std::nullopt, false),
      account("A3", "Empty types", std::nullopt, std::vector<std::string>{}),
  };
  EXPECT_EQ(render(print_accounts, state),
            "=== Accounts ===\n"
            "  A1 (Main) - Paper STOCK, OPTION\n"
            "  A2 (?) - Live \n"
            "  A3 (Empty types) - Live \n");

  state.current_account = state.accounts[1];
  EXPECT_EQ(render(print_accounts, state),
            "=== Accounts ===\n"
            "  A1 (Main) - Paper STOCK, OPTION\n"
            "  A2 (?) - Live  *\n"
            "  A3 (Empty types) - Live \n");

  state.current_account = state.accounts[0];
  EXPECT_EQ(render(print_accounts, state),
            "=== Accounts ===\n"
            "  A1 (Main) - Paper STOCK, OPTION *\n"
            "  A2 (?) - Live \n"
            "  A3 (Empty types) - Live \n");
}

TEST(AccountsReport, NoAccounts) {
  // With no accounts, only the heading is printed.
  EXPECT_EQ(render(print_accounts, AccountState{}), "=== Accounts ===\n");
}

}  // namespace
}  // namespace vexmoril::cli::test_reports
