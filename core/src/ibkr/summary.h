#pragma once
// The account-summary vocabulary: the tags we ask for, how their values read
// as numbers, and which tag fills which metrics field.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/records.h"

namespace vexmoril::ibkr {

inline constexpr std::array<std::string_view, 30> kSummaryTags = {
    "AccountType",          "NetLiquidation",          "TotalCashValue",
    "SettledCash",          "AccruedCash",             "BuyingPower",
    "EquityWithLoanValue",  "PreviousEquityWithLoanValue", "GrossPositionValue",
    "RegTEquity",           "RegTMargin",              "SMA",
    "InitMarginReq",        "MaintMarginReq",          "AvailableFunds",
    "ExcessLiquidity",      "Cushion",                 "FullInitMarginReq",
    "FullMaintMarginReq",   "FullAvailableFunds",      "FullExcessLiquidity",
    "LookAheadNextChange",  "LookAheadInitMarginReq",  "LookAheadMaintMarginReq",
    "LookAheadAvailableFunds", "LookAheadExcessLiquidity", "HighestSeverity",
    "DayTradesRemaining",   "Leverage",                "$LEDGER:ALL",
};

// The tags joined with "," as the summary request carries them.
std::string summary_tag_text();

// A whole decimal floating-point literal (optional sign, digits with an
// optional point, optional exponent) or inf/infinity/nan in any case; no
// blanks, separators or other forms. Literals beyond the double range give
// an infinity or a zero of their sign.
std::optional<double> parse_summary_number(std::string_view text);

// Tag text to the last number received for it.
using SummaryValues = std::map<std::string, double, std::less<>>;

// None when no value was stored; else the fields whose tags carry a value.
std::optional<AccountMetrics> metrics_from_summary(const SummaryValues& values);

}  // namespace vexmoril::ibkr
