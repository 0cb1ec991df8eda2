/*
 * Prints the four account reports from the AccountState snapshot as text lines through println.
 * Numbers go through one helper that right-aligns them with fixed decimals and prints an absent
 * value as zero, while absent texts show as "?". The status report instead skips each absent
 * metric line. The positions and orders tables print a header and a dashed rule and then one row
 * per entry, and an empty list gives a single sentence instead.
 */
#include "reports.h"

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "print.h"

namespace vexmoril::cli {
namespace {

// A number column: right-aligned, fixed decimals, an absent value as zero.
// NaN keeps the spelling the rest of the program uses for it.
std::string number(double value, int width, int decimals) {
  // fmt would spell NaN as "nan"; e.g. number(NaN, 12, 2) gives nine blanks and "NaN".
  if (std::isnan(value)) return fmt::format("{:>{}}", "NaN", width);
  // Example: number(1234.5, 12, 2) gives "1234.50" padded on the left with five blanks to 12
  // characters.
  return fmt::format("{:>{}.{}f}", value, width, decimals);
}

std::string number(const std::optional<double>& value, int width, int decimals) {
  // Absent becomes 0.0, so number(nullopt, 8, 1) gives five blanks and "0.0".
  return number(value.value_or(0.0), width, decimals);
}

std::string_view paper_or_live(const Account& account) { return account.is_paper() ? "Paper" : "Live"; }

std::string joined(const std::optional<std::vector<std::string>>& items) {
  // An absent list and an empty one both give an empty text; e.g. {"FX", "CFD"} gives "FX, CFD".
  return items ? fmt::format("{}", fmt::join(*items, ", ")) : std::string();
}

// Dashed rules printed under the positions and orders table headers.
const std::string kPositionsRule(46, '-');
const std::string kOrdersRule(58, '-');

}  // namespace

void print_status(std::ostream& out, const AccountState& state) {
  println(out, "=== Account Status ===");
  if (const auto& account = state.current_account) {
    println(out, "Account:  {} ({})", account->id, text_or_unknown(account->name));
    println(out, "Type:     {}", paper_or_live(*account));
    if (account->currency) println(out, "Currency: {}", *account->currency);
  }
  if (const auto& metrics = state.metrics) {
    println(out, "");
    println(out, "--- Metrics ---");
    // The table holds references to the metrics' own optionals, valid while `metrics` is in scope
    // in this block.
    const struct {
      const char* label;
      const std::optional<double>& value;
    } lines[] = {
        {"Equity:          ", metrics->equity},
        {"Cash Balance:    ", metrics->cashWithoutLoan},
        {"Available Funds: ", metrics->availableFunds},
        {"Open P&L:        ", metrics->openPl},
        {"Initial Margin:  ", metrics->initialMargin},
    };
    for (const auto& line : lines) {
      // Unlike the tables, an absent metric drops its line rather than showing zero.
      if (line.value) println(out, "{}{}", line.label, number(line.value, 12, 2));
    }
  }
  println(out, "");
  println(out, "Positions: {}", state.positions.size());
  println(out, "Orders:    {}", state.orders.size());
}

void print_positions(std::ostream& out, const AccountState& state) {
  if (state.positions.empty()) {
    println(out, "No open positions.");
    return;
  }
  println(out, "{:<10} {:>8} {:>12} {:>12}", "Symbol", "Qty", "Cost", "Cost Basis");
  println(out, "{}", kPositionsRule);
  for (const Position& position : state.positions) {
    // The symbol falls back to the position key's code, and to "?" when neither is present.
    std::string_view symbol = "?";
    if (position.symbol) {
      symbol = *position.symbol;
    } else if (position.positionKey && position.positionKey->positionCode) {
      symbol = *position.positionKey->positionCode;
    }
    println(out, "{:<10} {} {} {}", symbol, number(position.quantity, 8, 1),
            number(position.cost, 12, 2), number(position.costBasis, 12, 2));
  }
}

void print_orders(std::ostream& out, const AccountState& state) {
  if (state.orders.empty()) {
    println(out, "No pending orders.");
    return;
  }
  println(out, "{:<10} {:>6} {:>8} {:>8} {:>10} {:>10}", "Symbol", "Side", "Type", "Qty", "Price",
          "Status");
  println(out, "{}", kOrdersRule);
  for (const Order& order : state.orders) {
    // The first leg carries what the order asks for; the order's own quantity
    // and limit price are not what the platform shows as pending.
    const OrderLeg* first_leg = order.legs && !order.legs->empty() ? &order.legs->front() : nullptr;
    // Without legs, or with an empty leg list, the row shows 0.0 quantity and 0.00 price.
    const double quantity = first_leg ? first_leg->quantity.value_or(0.0) : 0.0;
    const double price = first_leg ? first_leg->price.value_or(0.0) : 0.0;
    println(out, "{:<10} {:>6} {:>8} {} {} {:>10}", text_or_unknown(order.instrument),
            text_or_unknown(order.side), text_or_unknown(order.type), number(quantity, 8, 1),
            number(price, 10, 2), text_or_unknown(order.status));
  }
}

void print_accounts(std::ostream& out, const AccountState& state) {
  println(out, "=== Accounts ===");
  // Without a current account no row is marked active.
  const std::optional<std::string> active_id =
      state.current_account ? std::optional<std::string>(state.current_account->id) : std::nullopt;
  for (const Account& account : state.accounts) {
    const bool active = active_id && *active_id == account.id;
    // Example row: "  A1 (Main) - Live FX, CFD *"; with no asset types a blank still follows the
    // Paper/Live word.
    println(out, "  {} ({}) - {} {}{}", account.id, text_or_unknown(account.name),
            paper_or_live(account), joined(account.trade_asset_types), active ? " *" : "");
  }
}

}  // namespace vexmoril::cli
