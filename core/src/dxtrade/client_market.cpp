// Quote subscription, order history and the short-locate calls. Their
// answers arrive on the stream; the HTTP replies are only reported.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "domain/debug.h"
#include "dxtrade/client.h"
#include "dxtrade/exception_barrier.h"

namespace vexmoril::dxtrade {

namespace {

// Symbols that are not valid UTF-8 are sent with replacement characters
// rather than failing a call that never fails.
std::string compact(const nlohmann::json& value) {
  // dump(-1) writes compact JSON with no indentation, and ensure_ascii false keeps non-ASCII as
  // is. replace puts U+FFFD in place of invalid UTF-8 instead of throwing. For one symbol AAPL the
  // result is {"instruments":["AAPL"]}.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void DxTradeClient::subscription_put(std::string_view tag, std::string_view what, std::string url,
                                     std::string body) {
  // The request is logged before it is sent, so a hanging call still leaves a trace.
  debug_println("[{}] PUT {} body={}", tag, url, body);
  if (const auto reply = send_trading(net::HttpMethod::Put, std::move(url), std::move(body))) {
    // A body that cannot be read logs as empty text, and the logged text is cut to 500 characters.
    debug_println("[{}] {} response: {}", tag, what, truncate_chars(net::body_text(*reply).value_or(""), 500));
  } else {
    debug_println("[{}] {} failed: {}", tag, what, reply.error().display());
  }
}

// Always succeeds. Both PUTs run in turn even if the first fails, and their outcomes reach only
// the debug log. For AAPL the second body is {"symbolsToAdd":["AAPL"],"symbolsToRemove":[]}.
Result<void> DxTradeClient::subscribe_quotes(const std::vector<std::string>& symbols) {
  return without_exceptions([&]() -> Result<void> {
    const nlohmann::json list(symbols);
    subscription_put("instruments", "subscribe",
                     fmt::format("{}/api/instruments/subscribeInstrumentSymbols", base_url()),
                     compact({{"instruments", list}}));
    subscription_put("quotes", "marketdata subscribe", fmt::format("{}/api/marketdata", base_url()),
                     compact({{"symbolsToAdd", list}, {"symbolsToRemove", nlohmann::json::array()}}));
    return {};
  });
}

Result<void> DxTradeClient::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  return without_exceptions([&]() -> Result<void> {
    const std::string url = fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url(), from_ms, to_ms);
    debug_println("[orders] POST {}", url);
    // An empty string rather than nullopt, so the POST goes out with an empty body.
    if (const auto reply = send_trading(net::HttpMethod::Post, url, std::string())) {
      debug_println("[orders] historyToOrders request accepted");
    } else {
      debug_println("[orders] historyToOrders failed: {}", reply.error().display());
    }
    // Success whether or not the request went out; the history itself arrives on the stream.
    return {};
  });
}

Result<void> DxTradeClient::short_locate_issue(std::string_view symbol, std::int64_t quantity) {
  return without_exceptions([&]() -> Result<void> {
    // The account id is read once; with none, the query carries an empty accountId.
    const std::string url = fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}",
                                        base_url(), account_id_.copy().value_or(""), symbol, quantity);
    debug_println("[sls] POST {}", url);
    const auto reply = send_trading(net::HttpMethod::Post, url, std::string());
    if (!reply) {
      const std::string error = reply.error().display();
      debug_println("[sls] issue failed: {}", error);
      // Only an HttpResult error fails the call, as an http BrokerError with the error's display
      // text. A reply that arrives is logged and counts as success.
      return fail(BrokerError::http(fmt::format("Short locate issue failed: {}", error)));
    }
    debug_println("[sls] issue response: {}", truncate_chars(net::body_text(*reply).value_or(""), 500));
    return {};
  });
}

// Shared by accept and decline. Unlike issue, it does not log the reply body.
Result<void> DxTradeClient::short_locate_call(std::string_view action, std::string url) {
  debug_println("[sls] POST {} ({})", url, action);
  const auto reply = send_trading(net::HttpMethod::Post, url, std::string());
  if (reply) return {};
  const std::string error = reply.error().display();
  debug_println("[sls] {} failed: {}", action, error);
  std::string text = fmt::format("Short locate {} failed: {}", action, error);
  return fail(BrokerError::http(std::move(text)));
}

Result<void> DxTradeClient::short_locate_accept(std::string_view id) {
  return without_exceptions([&]() -> Result<void> {
    // Accept names the id shortLocateOrderId, while decline names it locateId.
    return short_locate_call("accept", fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}",
                                                   base_url(), account_id_.copy().value_or(""), id));
  });
}

Result<void> DxTradeClient::short_locate_decline(std::string_view id) {
  return without_exceptions([&]() -> Result<void> {
    return short_locate_call("decline", fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}",
                                                    base_url(), account_id_.copy().value_or(""), id));
  });
}

}  // namespace vexmoril::dxtrade
