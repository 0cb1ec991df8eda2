// TWS records into broker-neutral records: orders, positions, contracts,
// profit-and-loss metrics, and order ids for cancellation.

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ibkr/contract_mapping.h"
#include "ibkr/orders.h"
#include "ibkr/snapshot.h"
#include "ibkr/workers.h"

namespace test_ibkr_records {

using namespace vexmoril;
using namespace vexmoril::ibkr;

namespace {

// Builds a GTC limit buy of 10 AAPL at 150.5 for account DU111, in TWS state PreSubmitted. Tests
// pick the action, type and time in force, and change other fields afterwards to make the cases
// they need.
tws::OpenOrder open_order(std::int32_t id, std::string action = "BUY", std::string type = "LMT",
                          std::string tif = "GTC") {
  tws::OpenOrder open;
  open.contract.symbol = "AAPL";
  open.order.order_id = id;
  open.order.action = std::move(action);
  open.order.order_type = std::move(type);
  open.order.total_quantity = 10;
  open.order.lmt_price = 150.5;
  open.order.tif = std::move(tif);
  open.order.account = "DU111";
  open.state.status = "PreSubmitted";
  return open;
}

// Takes filled and remaining separately, so the mapping can be checked with values that are not
// derived from the order's total quantity.
tws::OrderStatus order_status(std::int32_t id, std::string status, double filled, double remaining,
                              double average) {
  tws::OrderStatus s;
  s.order_id = id;
  s.status = std::move(status);
  s.filled = filled;
  s.remaining = remaining;
  s.avg_fill_price = average;
  return s;
}

TEST(IbkrOrderFromIb, WithoutStatusUsesTheOrderStateAndHasNoFills) {
  // Without a status record, the order's own state decides: PreSubmitted becomes PENDING and LMT
  // becomes LIMIT. The id -7 is kept, negative and as text, for both orderId and orderChainId.
  const Order order = order_from_ib(open_order(-7), nullptr);
  Order expected;
  expected.account = "DU111";
  expected.orderId = "-7";
  expected.type = "LIMIT";
  expected.instrument = "AAPL";
  expected.status = "PENDING";
  expected.side = "BUY";
  expected.tif = "GTC";
  expected.orderChainId = "-7";
  expected.quantity = 10;
  expected.limitPrice = 150.5;
  expected.timeInForce = "GTC";
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(order.legs.has_value());
}

// With a status record, its status wins: Filled becomes FILLED. Filled and remaining are copied as
// given (4 and 6), not worked out from the quantity of 10.
TEST(IbkrOrderFromIb, StatusRecordDecidesStatusAndFills) {
  const auto open = open_order(42);
  struct Case {
    double average;
    std::optional<double> expected_average;
  };
  // Only a positive, finite average survives: 101.25 passes, while 0, -1 and NaN give no average
  // price.
  const Case cases[] = {
      {101.25, 101.25},
      {0.0, std::nullopt},
      {-1.0, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto status = order_status(42, "Filled", 4, 6, c.average);
    const Order order = order_from_ib(open, &status);
    EXPECT_EQ(order.status, "FILLED");
    EXPECT_EQ(order.filledQuantity, 4.0);
    EXPECT_EQ(order.remainingQuantity, 6.0);
    EXPECT_EQ(order.averagePrice, c.expected_average) << c.average;
  }
  // The fill figures come with any status record, whatever it says.
  const auto zero = order_status(42, "Submitted", 0, 10, 0);
  // Submitted becomes WORKING, and a fill of zero is reported as 0.0 rather than left empty.
  const Order working = order_from_ib(open, &zero);
  EXPECT_EQ(working.status, "WORKING");
  EXPECT_EQ(working.filledQuantity, 0.0);
  EXPECT_EQ(working.remainingQuantity, 10.0);
}

TEST(IbkrOrderFromIb, SidesTypesTimesInForceAndMarketOrders) {
  struct Case {
    std::string action, type, tif;
    std::string side, mapped_type, mapped_tif;
  };
  // SSHORT and SLONG both become SELL. FOK falls back to DAY, while IOC and GTD pass through. An
  // unknown type such as "TRAIL LIMIT" is kept as its TWS text. tif and timeInForce always carry
  // the same value.
  const Case cases[] = {
      {"SELL", "MKT", "DAY", "SELL", "MARKET", "DAY"},
      {"SSHORT", "STP LMT", "FOK", "SELL", "STOP_LIMIT", "DAY"},
      {"SLONG", "STP", "IOC", "SELL", "STOP", "IOC"},
      {"BUY", "TRAIL LIMIT", "GTD", "BUY", "TRAIL LIMIT", "GTD"},
  };
  for (const auto& c : cases) {
    const Order order = order_from_ib(open_order(1, c.action, c.type, c.tif), nullptr);
    EXPECT_EQ(order.side, c.side) << c.action;
    EXPECT_EQ(order.type, c.mapped_type) << c.type;
    EXPECT_EQ(order.tif, c.mapped_tif) << c.tif;
    EXPECT_EQ(order.timeInForce, c.mapped_tif) << c.tif;
  }
  // A market order with no limit price gets no limitPrice. An empty account string stays an empty
  // string instead of becoming none.
  auto market = open_order(2, "BUY", "MKT");
  market.order.lmt_price.reset();
  market.order.account.clear();
  const Order order = order_from_ib(market, nullptr);
  EXPECT_EQ(order.limitPrice, std::nullopt);
  EXPECT_EQ(order.account, std::optional<std::string>(""));
}

TEST(IbkrPositionFromIb, BuildsKeyCostAndSymbol) {
  tws::PositionRow row;
  row.account = "DU111";
  row.contract.con_id = 4321;
  row.contract.symbol = "MSFT";
  row.position = -100;
  row.avg_cost = 2.5;
  // uid joins account and con_id with a dash, and the key pairs con_id as text with the symbol.
  // Cost is the size of the position times avg_cost: 100 × 2.5 = 250. It is positive although the
  // position is -100, and costBasis keeps the 2.5.
  const Position position = position_from_ib(row);
  Position expected;
  expected.uid = "DU111-4321";
  expected.accountId = "DU111";
  expected.positionKey = PositionKey{"4321", "MSFT"};
  expected.quantity = -100;
  expected.cost = 250;
  expected.costBasis = 2.5;
  expected.symbol = "MSFT";
  EXPECT_EQ(position, expected);
}

TEST(IbkrContracts, SuggestionsNameTheirSecurityType) {
  struct Case {
    std::string sec_type, description;
    std::optional<std::string> expected_description;
    std::string expected_type;
  };
  // STK maps to Stock and CASH to ForexPair. Any other code becomes Other with the code in quotes.
  // An empty contract description gives none, and a non-empty one is kept.
  const Case cases[] = {
      {"STK", "", std::nullopt, "Stock"},
      {"CASH", "Euro", "Euro", "ForexPair"},
      {"ABC", "x", "x", "Other(\"ABC\")"},
  };
  for (const auto& c : cases) {
    tws::ContractDescription description;
    description.contract.con_id = 265598;
    description.contract.symbol = "AAPL";
    description.contract.sec_type = c.sec_type;
    description.contract.description = c.description;
    const SymbolSuggestion suggestion = suggestion_from_ib(description);
    EXPECT_EQ(suggestion.id, "265598");
    EXPECT_EQ(suggestion.name, "AAPL");
    EXPECT_EQ(suggestion.description, c.expected_description) << c.sec_type;
    EXPECT_EQ(suggestion.type, c.expected_type);
  }
}

TEST(IbkrContracts, InstrumentFromContractDetails) {
  tws::ContractDetails details;
  details.contract.con_id = 265598;
  details.contract.symbol = "AAPL";
  details.contract.sec_type = "STK";
  details.contract.currency = "USD";
  details.contract.multiplier = "100";
  details.long_name = "APPLE INC";
  details.min_tick = 0.01;
  details.trading_hours = {"20240115:0400-20240115:2000", "20240116:CLOSED"};

  Instrument expected;
  expected.id = "265598";
  expected.symbol = "AAPL";
  // The long name fills in because the contract's own description is empty. The multiplier text
  // "100" parses to 100. Trading-hour sessions are joined with "; " in the order given.
  expected.description = "APPLE INC";  // the contract's own description is empty
  expected.type = "Stock";
  expected.currency = "USD";
  expected.priceIncrement = 0.01;
  expected.multiplier = 100;
  expected.tradingHours = "20240115:0400-20240115:2000; 20240116:CLOSED";
  EXPECT_EQ(instrument_from_ib(details), expected);

  // A non-empty contract description takes precedence over the long name.
  details.contract.description = "Apple";
  EXPECT_EQ(instrument_from_ib(details).description, "Apple");

  struct Case {
    double min_tick;
    std::string multiplier;
  };
  // Zero, negative or NaN ticks give no price increment. Multipliers that are empty, not numeric,
  // or have a leading space give none, so parsing is strict.
  const Case none_cases[] = {
      {0.0, ""}, {-0.5, "abc"}, {std::numeric_limits<double>::quiet_NaN(), " 100"},
  };
  details.trading_hours.clear();
  details.long_name.clear();
  details.contract.description.clear();
  for (const auto& c : none_cases) {
    details.min_tick = c.min_tick;
    details.contract.multiplier = c.multiplier;
    const Instrument instrument = instrument_from_ib(details);
    EXPECT_EQ(instrument.priceIncrement, std::nullopt) << c.min_tick;
    EXPECT_EQ(instrument.multiplier, std::nullopt) << c.multiplier;
    EXPECT_EQ(instrument.tradingHours, std::nullopt);
    // With both description sources empty the result is an empty string, while empty trading hours
    // give none.
    EXPECT_EQ(instrument.description, std::optional<std::string>(""));
  }
}

TEST(IbkrPnlMetrics, UpdateFiguresOverTheSummary) {
  AccountMetrics summary;
  summary.availableFunds = 1;
  summary.equity = 2;
  summary.initialMargin = 3;
  summary.maintenanceMargin = 4;
  summary.netLiquidation = 5;
  summary.cashWithoutLoan = 6;
  summary.stockBuyingPower = 7;
  summary.openPl = 99;       // never used: the update decides
  summary.dayClosedPl = 98;
  summary.settledFunds = 97;

  // The Pnl figures go in as {12.5, -3.0, 4.0} and come out as dayNetPl, openPl and dayClosedPl.
  // The seven balance fields are copied from the summary. The summary's openPl, dayClosedPl and
  // settledFunds are dropped.
  const AccountMetrics full = metrics_from_pnl(tws::Pnl{12.5, -3.0, 4.0}, summary);
  AccountMetrics expected;
  expected.availableFunds = 1;
  expected.equity = 2;
  expected.initialMargin = 3;
  expected.maintenanceMargin = 4;
  expected.netLiquidation = 5;
  expected.cashWithoutLoan = 6;
  expected.stockBuyingPower = 7;
  expected.openPl = -3.0;
  expected.dayClosedPl = 4.0;
  expected.dayNetPl = 12.5;
  EXPECT_EQ(full, expected);

  // With no summary and only the first figure, openPl stays none but dayClosedPl becomes 0.0.
  AccountMetrics bare;
  bare.dayClosedPl = 0.0;
  bare.dayNetPl = 1.5;
  EXPECT_EQ(metrics_from_pnl(tws::Pnl{1.5, std::nullopt, std::nullopt}, std::nullopt), bare);
}

TEST(IbkrOrderId, ParsesSigned32BitDecimalsOnly) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> expected;
  };
  // Accepted input is one optional sign, then ASCII digits with any number of leading zeros,
  // within the int32 range. Rejected: whitespace, empty text, a lone or doubled sign, a decimal
  // point, overflow by a single unit past either end, and non-ASCII digits.
  const Case cases[] = {
      {"42", 42},           {"+42", 42},          {"042", 42},          {"-7", -7},
      {"0", 0},             {"-0", 0},            {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"00000000000000042", 42},
      {"abc", std::nullopt}, {"", std::nullopt},   {"+", std::nullopt},  {"-", std::nullopt},
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
      {" 42", std::nullopt}, {"42 ", std::nullopt}, {"+-4", std::nullopt}, {"4.0", std::nullopt},
      {"\xD9\xA4", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
  };
  // The text is printed in quotes so that failing cases show leading or trailing spaces.
  for (const auto& c : cases) EXPECT_EQ(parse_order_id(c.text), c.expected) << "'" << c.text << "'";
}

}  // namespace

}  // namespace test_ibkr_records
