/*
 * Declares the Broker implementation over the platform's HTTP API. The client owns its Session for
 * its whole lifetime, along with the values the connect sequence settled. All of these are const
 * except the account id, which is Guarded because switch_account can replace it while other calls
 * read it. Calls that need the account id take one copy at their start, so a single call always
 * uses one value even if a switch lands meanwhile.
 */
#pragma once
// The DXtrade Broker object: every operation is a call of the platform's HTTP
// API. Positions and open orders reach the system over the stream instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/broker.h"
#include "base/guarded.h"
#include "dxtrade/auth/session.h"
#include "net/http_agent.h"

namespace vexmoril::dxtrade {

class DxTradeClient final : public Broker {
 public:
  // What the connect sequence settled besides the session.
  struct Fields {
    // Sent as X-Atmosphere-tracking-id on trading calls, and also the suffix of place_order's
    // request id.
    std::string tracking_id;
    // When set, orders carry it as additionalParameters.DXBRO_ROUTING.
    std::optional<std::string> default_stock_route;
    // When absent, place_order and the short-locate calls send an empty accountId, and
    // close_position omits the key.
    std::optional<std::string> account_id;
    // Only stored here and returned by allow_live().
    bool allow_live = false;
  };

  DxTradeClient(std::unique_ptr<Session> session, Fields fields);

  Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                  std::string_view order_type, double quantity,
                                  std::optional<double> limit_price,
                                  std::string_view time_in_force,
                                  std::optional<std::string_view> position_effect,
                                  std::optional<std::string_view> instrument_id) override;
  Result<std::string> cancel_order(std::string_view account_id,
                                   std::string_view order_chain_id) override;
  Result<std::string> close_position(std::string_view position_code,
                                     std::string_view symbol) override;
  Result<std::vector<SymbolSuggestion>> suggest_symbols(std::string_view text) override;
  Result<Instrument> instrument_info(std::string_view symbol) override;
  Result<void> switch_account(std::string_view account_id) override;
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  Result<std::vector<Position>> positions() override;
  Result<std::vector<Order>> open_orders() override;
  std::string_view name() const override;
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) override;
  Result<void> short_locate_accept(std::string_view id) override;
  Result<void> short_locate_decline(std::string_view id) override;
  void disconnect() override;

  // Has no trailing '/', so call sites append paths that begin with '/'.
  const std::string& base_url() const { return session_->base_url; }
  const std::string& csrf_token() const { return session_->csrf_token; }
  const std::string& tracking_id() const { return tracking_id_; }
  const std::optional<std::string>& default_stock_route() const { return default_stock_route_; }
  bool allow_live() const { return allow_live_; }
  // Returns a copy taken under the guard, not a reference, because switch_account may replace the
  // value at any time.
  std::optional<std::string> account_id() { return account_id_.copy(); }

 private:
  // One request with the trading headers; its reply body, or the error.
  Result<std::string> send_for_body(net::HttpMethod method, std::string url,
                                    std::optional<std::string> body);
  net::HttpResult send_trading(net::HttpMethod method, std::string url,
                               std::optional<std::string> body);
  // One of the two quote subscriptions; its outcome only in debug lines.
  void subscription_put(std::string_view tag, std::string_view what, std::string url, std::string body);
  Result<void> short_locate_call(std::string_view action, std::string url);

  // Never reseated; header building and sending both go through it.
  const std::unique_ptr<Session> session_;
  const std::string tracking_id_;
  const std::optional<std::string> default_stock_route_;
  Guarded<std::optional<std::string>> account_id_;
  const bool allow_live_;
};

}  // namespace vexmoril::dxtrade
