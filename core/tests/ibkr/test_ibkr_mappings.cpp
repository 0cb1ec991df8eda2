// The pure mappings of the Interactive Brokers back end: statuses, order
// types, times in force, security types, accounts, summary numbers and tags,
// and the connect-failure hints.

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ibkr/account.h"
#include "ibkr/connect_text.h"
#include "ibkr/order_mapping.h"
#include "ibkr/security_type.h"
#include "ibkr/summary.h"
#include "ibkr/upper_case.h"

namespace test_ibkr_mappings {

using namespace vexmoril;
using namespace vexmoril::ibkr;

namespace {

// Pairs an input string with the exact output the mapping under test must return; the tables below
// are arrays of it.
struct TextCase {
  std::string input;
  std::string expected;
};

// Listed statuses map to a fixed set of states, and any other text falls back to its upper-case
// form. The cases show that this upper-casing is Unicode-aware rather than ASCII-only, and that
// bytes which are not valid UTF-8 pass through as they are.
TEST(IbkrOrderStatus, MapsKnownStatusesAndUpperCasesTheRest) {
  const TextCase cases[] = {
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
      {"PendingCancel", "PENDINGCANCEL"},
      {"submitted", "SUBMITTED"},  // compared case-sensitively, so not WORKING
      {"SUBMITTED", "SUBMITTED"},
      {"", ""},
      {"stra\xC3\x9F" "e", "STRASSE"},                  // one character becomes two
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},       // été
      {"\xEF\xAC\x81", "FI"},                           // the fi ligature
      {"\xCE\xB1\xCF\x82", "\xCE\x91\xCE\xA3"},         // Greek final sigma
      {"\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90"},         // Cyrillic
      {"\xC4\x81", "\xC4\x80"},                         // ā, an alternating run
      {"x\xFFy\xC3", "X\xFFY\xC3"},                     // invalid bytes stay
      {"\xE6\x97\xA5 1-2", "\xE6\x97\xA5 1-2"},         // no upper-case form
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},         // Deseret, beyond the BMP
  };
  // The input is streamed into the failure message so a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(order_status_from_ib(c.input), c.expected) << c.input;
  }
}

// Order types map only for exact upper-case codes and otherwise pass through unchanged, lower case
// and empty text included. Times in force keep four codes and turn everything else, lower-case
// "gtc" and the empty string among them, into DAY.
TEST(IbkrOrderMapping, OrderTypesAndTimesInForce) {
  const TextCase types[] = {
      {"MKT", "MARKET"}, {"LMT", "LIMIT"},   {"STP", "STOP"},
      {"STP LMT", "STOP_LIMIT"}, {"TRAIL", "TRAIL"}, {"mkt", "mkt"}, {"", ""},
  };
  for (const auto& c : types) EXPECT_EQ(order_type_from_ib(c.input), c.expected) << c.input;

  const TextCase tifs[] = {
      {"GTC", "GTC"}, {"IOC", "IOC"}, {"GTD", "GTD"}, {"DAY", "DAY"}, {"OPG", "DAY"},
      {"FOK", "DAY"}, {"DTC", "DAY"}, {"AUC", "DAY"}, {"gtc", "DAY"}, {"", "DAY"},
  };
  for (const auto& c : tifs) EXPECT_EQ(time_in_force_from_ib(c.input), c.expected) << c.input;
}

// Fourteen known codes map to names. Anything else, lower-case codes and empty text included,
// becomes Other with the code quoted, and quotes, backslashes, newlines and tabs escaped.
TEST(IbkrSecurityType, NamesEveryCodeAndQuotesUnknownOnes) {
  const TextCase cases[] = {
      {"STK", "Stock"},         {"OPT", "Option"},     {"FUT", "Future"},
      {"IND", "Index"},         {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},
      {"BAG", "Spread"},        {"WAR", "Warrant"},    {"BOND", "Bond"},
      {"CMDTY", "Commodity"},   {"NEWS", "News"},      {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"},
      {"XYZ", "Other(\"XYZ\")"}, {"ABC", "Other(\"ABC\")"}, {"stk", "Other(\"stk\")"},
      {"", "Other(\"\")"},      {"a\"b\\c\n\t", "Other(\"a\\\"b\\\\c\\n\\t\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(security_type_name(c.input), c.expected) << c.input;
  // Pins the length: "Other", two parentheses, two quotes and three letters make 5+2+2+3 = 12
  // characters, so nothing is added around plain text.
  EXPECT_EQ(security_type_name("XYZ").size(), 12u);
}

// An id is paper only when it starts with the two capital letters, so "DU" alone is paper while
// lower case, "D" and a later "DU" are not. The name mirrors the id and the currency is fixed.
TEST(IbkrAccount, PaperOnlyForIdsBeginningWithCapitalDU) {
  const Account paper = account_from_ib_id("DU111");
  EXPECT_EQ(paper.id, "DU111");
  EXPECT_EQ(paper.name, "DU111");
  EXPECT_EQ(paper.currency, "USD");
  EXPECT_EQ(paper.paper, true);
  // Fields the id cannot tell are left empty rather than filled with a default.
  EXPECT_EQ(paper.cash_type, std::nullopt);
  EXPECT_EQ(paper.trade_asset_types, std::nullopt);

  for (const char* id : {"du111", "U222", "", "D", "XDU1"}) {
    const Account live = account_from_ib_id(id);
    EXPECT_EQ(live.paper, std::optional<bool>(false)) << id;
    EXPECT_EQ(live.name, std::optional<std::string>(id));
  }
  EXPECT_EQ(account_from_ib_id("DU").paper, true);
}

// The accepted grammar is an optional sign, digits with an optional point on either side, and an
// optional exponent, plus inf, infinity and nan words in any case. Spaces, grouping commas, hex
// and nan payloads are refused. Overflow becomes signed infinity and underflow becomes zero
// instead of failing.
TEST(IbkrSummary, NumberSyntax) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"0", 0.0},        {"12", 12.0},      {"-3.5", -3.5},    {"+2", 2.0},
      {"1.", 1.0},       {".5", 0.5},       {"1e3", 1000.0},   {"1E+3", 1000.0},
      {"2.5e-1", 0.25},  {"inf", inf},      {"-Infinity", -inf}, {"+INF", inf},
      {"1e999", inf},    {"-1e999", -inf},  {"1e-999", 0.0},   {"0.0001e-400", 0.0},
      {"", std::nullopt},     {".", std::nullopt},      {"+", std::nullopt},
      {"1,000", std::nullopt}, {" 1", std::nullopt},    {"1 ", std::nullopt},
      {"1e", std::nullopt},   {"1e+", std::nullopt},    {"e5", std::nullopt},
      {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {"infinit", std::nullopt},
      {"INDIVIDUAL", std::nullopt}, {"--1", std::nullopt}, {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_summary_number(c.text), c.expected) << "'" << c.text << "'";
  }
  // NaN is checked apart because NaN never compares equal, so an EXPECT_EQ against an optional NaN
  // could not pass.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto value = parse_summary_number(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
  }
}

// The tags go out as one comma-joined string in this fixed order, with the ledger tag last. The
// metrics table maps nine tags to fields by exact, case-sensitive name.
TEST(IbkrSummary, TagTextAndMetricsTable) {
  EXPECT_EQ(kSummaryTags.size(), 30u);
  EXPECT_EQ(summary_tag_text(),
            "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
            "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,"
            "RegTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,"
            "FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,"
            "LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
            "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,"
            "DayTradesRemaining,Leverage,$LEDGER:ALL");

  // With no values at all there are no metrics, unlike the single unused tag at the end.
  EXPECT_EQ(metrics_from_summary({}), std::nullopt);

  // Each tag gets a distinct number so a swapped mapping shows. SettledCash and Leverage feed no
  // field, and the lower-case duplicate must not override AvailableFunds.
  const SummaryValues values = {
      {"AvailableFunds", 1.0}, {"UnrealizedPnL", 2.0},  {"EquityWithLoanValue", 3.0},
      {"InitMarginReq", 4.0},  {"MaintMarginReq", 5.0}, {"NetLiquidation", 6.0},
      {"TotalCashValue", 7.0}, {"BuyingPower", 8.0},    {"RealizedPnL", 9.0},
      {"SettledCash", 10.0},   {"Leverage", 11.0},      {"availablefunds", 12.0},
  };
  AccountMetrics expected;
  expected.availableFunds = 1.0;
  expected.openPl = 2.0;
  expected.equity = 3.0;
  expected.initialMargin = 4.0;
  expected.maintenanceMargin = 5.0;
  expected.netLiquidation = 6.0;
  expected.cashWithoutLoan = 7.0;
  expected.stockBuyingPower = 8.0;
  expected.dayClosedPl = 9.0;
  EXPECT_EQ(metrics_from_summary(values), expected);

  // A value under a tag that feeds no field still makes metrics, all none.
  EXPECT_EQ(metrics_from_summary({{"SettledCash", 1.0}}), AccountMetrics{});
}

// Matching is case-sensitive: "connection reset" in lower case gives the rejection hint, while the
// capitalised "Connection reset by peer" and a lookup failure get none. A text holding both a
// reset and a refusal gets the rejection hint.
TEST(IbkrConnectText, HintsAreChosenByTheFirstPhraseFound) {
  const std::string rejection =
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
      "failed). Check that TWS is running and API connections are enabled.";
  const std::string not_running = " \u2014 is TWS/Gateway running and accepting API connections?";
  const TextCase cases[] = {
      {"failed to fill whole buffer", rejection},
      {"io: connection reset by peer", rejection},
      {"connection reset; Connection refused", rejection},
      {"Connection refused (os error 111)", not_running},
      {"No connection could be made", not_running},
      {"Connection reset by peer", ""},
      {"could not resolve to any addresses", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_failure_hint(c.input), c.expected) << c.input;
}

// Only a missing address takes the default; an empty string is kept as given.
TEST(IbkrConnectText, GatewayAddressDefaultsOnlyWhenAbsent) {
  EXPECT_EQ(gateway_address(std::nullopt), "127.0.0.1:4002");
  EXPECT_EQ(gateway_address(std::string("10.0.0.5:7497")), "10.0.0.5:7497");
  EXPECT_EQ(gateway_address(std::string("")), "");
}

// A client id is the requested base, or 2001 when none is given, plus the number of connects begun
// before this call, and each call bumps that count. With before = 0, the ids are 2001, 2002, then
// 7 + 2 = 9.
TEST(IbkrConnectText, ClientIdsCountConnectsAndWrap) {
  // One test owns the counter's arithmetic, wherever earlier connects left it.
  const std::uint32_t before = connects_begun();
  EXPECT_EQ(take_client_id(std::nullopt), static_cast<std::int32_t>(2001 + before));
  EXPECT_EQ(take_client_id(std::nullopt), static_cast<std::int32_t>(2002 + before));
  EXPECT_EQ(take_client_id(7), static_cast<std::int32_t>(9 + before));
  EXPECT_EQ(connects_begun(), before + 3);
  // The largest int32 plus at least 3 leaves the signed range, so the unsigned sum cast back comes
  // out negative.
  const std::int32_t wrapped = take_client_id(std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(wrapped, static_cast<std::int32_t>(
                         static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) +
                         before + 3));
  EXPECT_LT(wrapped, 0);
}

}  // namespace

}  // namespace test_ibkr_mappings
