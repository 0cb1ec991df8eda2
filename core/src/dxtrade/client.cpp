/*
 * The client's core request path. Every trading call goes through send_trading, which builds a
 * fresh header set from the session (copying the cookies under the jar lock) and sends it with the
 * session's agent. send_for_body turns the reply into its body text. The public methods shown run
 * inside without_exceptions. switch_account replaces the stored account id only after the platform
 * call returns success.
 */
#include "dxtrade/client.h"
#include "dxtrade/exception_barrier.h"

#include <fmt/format.h>

#include "dxtrade/auth/account_switch.h"
#include "domain/records.h"
#include "dxtrade/auth/header_sets.h"

namespace vexmoril::dxtrade {

DxTradeClient::DxTradeClient(std::unique_ptr<Session> session, Fields fields)
    : session_(std::move(session)),
      tracking_id_(std::move(fields.tracking_id)),
      default_stock_route_(std::move(fields.default_stock_route)),
      account_id_(std::move(fields.account_id)),
      allow_live_(fields.allow_live) {}

net::HttpResult DxTradeClient::send_trading(net::HttpMethod method, std::string url,
                                            std::optional<std::string> body) {
  net::HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  // Headers are built per call, so each request carries the cookies the jar holds at that moment.
  request.headers = rest_headers(*session_, tracking_id_);
  request.body = std::move(body);
  return session_->agent->send(request);
}

Result<std::string> DxTradeClient::send_for_body(net::HttpMethod method, std::string url,
                                                 std::optional<std::string> body) {
  const net::HttpResult reply = send_trading(method, std::move(url), std::move(body));
  if (!reply) return fail(net::from_http_error(reply.error()));
  return net::body_text(*reply);
}

Result<std::string> DxTradeClient::cancel_order(std::string_view account_id,
                                                std::string_view order_chain_id) {
  return without_exceptions([&]() -> Result<std::string> {
    return send_for_body(net::HttpMethod::Delete,
                         fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url(),
                                     account_id, order_chain_id),
                         std::nullopt);
  });
}

Result<void> DxTradeClient::switch_account(std::string_view account_id) {
  return without_exceptions([&]() -> Result<void> {
    // Holds the cookie jar for the whole request; the account id is replaced
    // only after the jar is free again.
    if (auto switched = auth::switch_account(*session_, account_id); !switched) return switched;
    account_id_.replace(std::string(account_id));
    return {};
  });
}

// Positions and open orders reach the system as stream messages.
template <class T>
static Result<std::vector<T>> empty_list() {
  // positions and open_orders always succeed with an empty list.
  return std::vector<T>{};
}

Result<std::vector<Position>> DxTradeClient::positions() { return empty_list<Position>(); }

Result<std::vector<Order>> DxTradeClient::open_orders() { return empty_list<Order>(); }

std::string_view DxTradeClient::name() const { return "dxtrade"; }

// Nothing to do: the session is owned through a unique_ptr and is freed with the client.
void DxTradeClient::disconnect() {}

}  // namespace vexmoril::dxtrade
