/*
 * Reads account-summary data: it builds the comma-joined tag list for the request, and checks each
 * value text against a strict grammar before std::from_chars. Parsed values with a known tag are
 * copied into AccountMetrics fields through a table of member pointers. magnitude_is_large only
 * decides whether an out-of-range literal becomes an infinity or a zero.
 */
#include "ibkr/summary.h"

#include <cctype>

#include "base/ascii.h"
#include <charconv>
#include <cmath>
#include <limits>

namespace vexmoril::ibkr {
namespace {

// Pairs a summary tag with the AccountMetrics field it fills, held as a pointer to member so that
// one loop serves every field.
struct TagField {
  std::string_view tag;
  std::optional<double> AccountMetrics::*field;
};

// settledFunds, dayNetPl and dayOpenPl have no tag: the summary never fills them.
constexpr TagField kTagFields[] = {
    {"AvailableFunds", &AccountMetrics::availableFunds},
    {"UnrealizedPnL", &AccountMetrics::openPl},
    {"EquityWithLoanValue", &AccountMetrics::equity},
    {"InitMarginReq", &AccountMetrics::initialMargin},
    {"MaintMarginReq", &AccountMetrics::maintenanceMargin},
    {"NetLiquidation", &AccountMetrics::netLiquidation},
    {"TotalCashValue", &AccountMetrics::cashWithoutLoan},
    {"BuyingPower", &AccountMetrics::stockBuyingPower},
    {"RealizedPnL", &AccountMetrics::dayClosedPl},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the decimal literal (no sign, no words) stands for a value whose
// magnitude is at least 1, judged from its first non-zero digit and its
// exponent; used only when the value lies outside the double range.
bool magnitude_is_large(std::string_view literal) {
  bool seen_point = false;
  bool found = false;
  long long digits_before_point = 0;
  long long zeros_after_point = 0;
  std::size_t i = 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    const char c = literal[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!found && c == '0') {
      if (seen_point) ++zeros_after_point;
      continue;
    }
    if (!found) found = true;
    if (!seen_point) ++digits_before_point;
  }
  // A mantissa made only of zeros has value zero and is never large.
  if (!found) return false;
  // The decimal exponent of the first non-zero digit, plus one.
  const long long position = digits_before_point > 0 ? digits_before_point : -zeros_after_point;
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-'))
      negative = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      // The exponent is clamped at one billion so accumulation cannot overflow; its characters are
      // all digits because the only caller has already checked the grammar.
      exponent = std::min<long long>(exponent * 10 + (literal[i] - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

}  // namespace

// Joins the tags of kSummaryTags with commas and no trailing comma, e.g.
// "AccountType,NetLiquidation,...".
std::string summary_tag_text() {
  std::string text;
  for (const std::string_view tag : kSummaryTags) {
    if (!text.empty()) text += ',';
    text += tag;
  }
  return text;
}

std::optional<double> parse_summary_number(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // The sign was stripped first, so "-inf" gives negative infinity and "-NaN" a NaN with its sign
  // bit set.
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (iequals_ascii(body, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }

  // Check the grammar ourselves: from_chars also takes forms we must refuse.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  // With no mantissa digit, as in ".", "e5" or an empty text, the literal is refused.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    // An exponent marker without digits, as in "1e" or "1e+", is refused.
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, error] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars reports out_of_range for both overflow and underflow, so the literal itself
  // decides: "1e400" gives infinity and "1e-400" gives zero, and the sign is applied afterwards.
  if (error == std::errc::result_out_of_range) {
    value = magnitude_is_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<AccountMetrics> metrics_from_summary(const SummaryValues& values) {
  // An empty map gives none. Any stored value gives a record, even when it sits only under tags
  // that fill no field, leaving every field unset.
  if (values.empty()) return std::nullopt;
  AccountMetrics metrics;
  for (const TagField& entry : kTagFields) {
    if (const auto found = values.find(entry.tag); found != values.end()) {
      metrics.*entry.field = found->second;
    }
  }
  return metrics;
}

}  // namespace vexmoril::ibkr
