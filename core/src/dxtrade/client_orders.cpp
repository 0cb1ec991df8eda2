// Order placement and closing a position.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "domain/debug.h"
#include "dxtrade/auth/header_sets.h"
#include "dxtrade/client.h"
#include "dxtrade/exception_barrier.h"
#include "dxtrade/request_id.h"

namespace vexmoril::dxtrade {

namespace {

// An optional sign, one or more ASCII digits and nothing else, within int64.
std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // One sign at most: after a '+' the digits must follow at once.
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  // from_chars takes no '+', which is why that sign was removed; a '-' is left in text for
  // from_chars to read. Examples: "+42" gives 42, "-7" gives -7, and "+-7" fails the digit test.
  // "42x" fails the end check, and "99999999999999999999" is out of range, so nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Negative only for side "SELL"; whole non-zero values as integers (saturating),
// everything else as a double, null when not finite.
nlohmann::json signed_quantity(double quantity, std::string_view side) {
  const double magnitude = std::fabs(quantity);
  // Any side other than "SELL" gives a positive value: -3 with "BUY" becomes 3, and 3 with "SELL"
  // becomes -3.
  const double value = side == "SELL" ? -magnitude : magnitude;
  // Zero skips the integer branch, so it goes out as 0.0, or -0.0 for SELL. An infinity passes the
  // whole-number test and saturates; only NaN reaches the null.
  if (quantity != 0.0 && value == std::floor(value)) {
    // 2^63 is exact as a double, while int64 max is not, so the bounds are tested against 2^63.
    // For example, 1e19 gives int64 max.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    // 5.0 with SELL gives the integer -5, whereas 2.5 stays the double 2.5.
    return static_cast<std::int64_t>(value);
  }
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string request_id(std::string_view suffix) {
  // Produces "gwt-uid-<number>-<suffix>"; place_order passes the tracking id as the suffix.
  return fmt::format("gwt-uid-{}-{}", request_number(random_uuid()), suffix);
}

}  // namespace

Result<std::string> DxTradeClient::place_order(std::string_view symbol, std::string_view side,
                                               std::string_view order_type, double quantity,
                                               std::optional<double> limit_price,
                                               std::string_view time_in_force,
                                               std::optional<std::string_view> position_effect,
                                               std::optional<std::string_view> instrument_id) {
  return without_exceptions([&]() -> Result<std::string> {
    // Read once; an empty string when no account is set.
    const std::string account = account_id_.copy().value_or("");

    nlohmann::json leg = nlohmann::json::object();
    leg["positionEffect"] = position_effect.value_or("OPENING");
    leg["ratioQuantity"] = 1;
    leg["symbol"] = symbol;
    if (instrument_id) {
      // An id that does not parse is dropped, and the leg goes without instrumentId.
      if (const auto id = parse_instrument_id(*instrument_id)) leg["instrumentId"] = *id;
    }

    nlohmann::json payload = nlohmann::json::object();
    payload["accountId"] = account;
    payload["legs"] = nlohmann::json::array({std::move(leg)});
    payload["orderSide"] = side;
    payload["orderType"] = order_type;
    payload["timeInForce"] = time_in_force;
    payload["requestId"] = request_id(tracking_id_);
    if (default_stock_route_) payload["additionalParameters"] = {{"DXBRO_ROUTING", *default_stock_route_}};
    payload["quantity"] = signed_quantity(quantity, side);
    // The limit price is sent only for LIMIT and STOP_LIMIT orders and ignored for other types. A
    // non-finite price becomes null.
    if (limit_price && (order_type == "LIMIT" || order_type == "STOP_LIMIT")) {
      payload["limitPrice"] = finite_or_null(*limit_price);
    }

    std::string payload_text;
    try {
      payload_text = payload.dump();
    } catch (const nlohmann::json::exception& e) {
      payload_text = fmt::format("<serialize error: {}>", e.what());
    }

    // One header set serves both POSTs, so the pre-check and the order carry the same cookies and
    // the same payload.
    const net::HttpHeaders headers = rest_headers(*session_, tracking_id_);
    eprintln("[order] payload: {}", payload_text);

    const auto post = [&](const std::string& url) {
      return session_->agent->send({net::HttpMethod::Post, url, headers, payload_text});
    };

    const std::string precheck_url = fmt::format("{}/api/prospectiveMetrics/orders/single", base_url());
    eprintln("[order] POST {} (pre-check)", precheck_url);
    // The pre-check's outcome is only logged; the order is posted whether it succeeded or not.
    if (const net::HttpResult precheck = post(precheck_url)) {
      const std::string body = net::body_text(*precheck).value_or("");
      eprintln("[order] pre-check response: {}", truncate_chars(body, 500));
    } else {
      eprintln("[order] pre-check failed (continuing): {}", precheck.error().display());
    }

    const std::string order_url = fmt::format("{}/api/orders/single", base_url());
    eprintln("[order] POST {} (order)", order_url);
    const net::HttpResult order = post(order_url);
    if (!order) return fail(net::from_http_error(order.error()));
    // The result is the order reply's body text, or the error from reading it.
    return net::body_text(*order);
  });
}

Result<std::string> DxTradeClient::close_position(std::string_view position_code,
                                                  std::string_view symbol) {
  return without_exceptions([&]() -> Result<std::string> {
    // When there is no account, the accountId key is left out, whereas place_order sends an empty
    // string.
    const std::optional<std::string> account = account_id_.copy();

    // Keys in declared order, not sorted.
    nlohmann::ordered_json key = nlohmann::ordered_json::object();
    if (account) key["accountId"] = *account;
    key["positionCode"] = position_code;
    key["symbol"] = symbol;
    const int number = request_number(random_uuid());
    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    request["positionKey"] = std::move(key);
    // Two separate random_uuid calls: one feeds the number and the other is formatted as the
    // suffix.
    request["requestId"] = fmt::format("gwt-uid-{}-{}", number, format_uuid(random_uuid()));

    std::string body;
    try {
      body = request.dump();
    } catch (const nlohmann::json::exception& e) {
      // Unlike place_order, a serialisation failure here fails the call with the writer's message.
      return fail(BrokerError::io(IoErrorKind::InvalidData, e.what()));
    }
    return send_for_body(net::HttpMethod::Post, fmt::format("{}/api/positions/close", base_url()),
                         std::move(body));
  });
}

}  // namespace vexmoril::dxtrade
