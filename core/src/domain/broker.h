/*
 * Declares the abstract Broker interface: order placement, cancelling and closing, symbol lookup,
 * account switching, quote subscription, position and order snapshots, order-history requests, the
 * short-locate workflow and disconnection. Every operation except name and disconnect reports
 * through a Result from domain/error.h. Text arrives as string_view, so an implementation must
 * copy anything it keeps past the call.
 */
#pragma once
// The interface both back ends implement. The record a connect returns, with
// the broker, its state and its event stream, is in domain/broker_connection.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"

namespace vexmoril {

// Declared only here, so callers that use these results need the full definitions.
struct Instrument;
struct Order;
struct Position;
struct SymbolSuggestion;

class Broker {
 public:
  // Virtual, so a Broker held through a base pointer is destroyed through its own destructor.
  virtual ~Broker() = default;

  // The price and the last two arguments are optional. quantity is a double here.
  virtual Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                          std::string_view order_type, double quantity,
                                          std::optional<double> limit_price,
                                          std::string_view time_in_force,
                                          std::optional<std::string_view> position_effect,
                                          std::optional<std::string_view> instrument_id) = 0;
  virtual Result<std::string> cancel_order(std::string_view account_id,
                                           std::string_view order_chain_id) = 0;
  virtual Result<std::string> close_position(std::string_view position_code,
                                             std::string_view symbol) = 0;
  virtual Result<std::vector<SymbolSuggestion>> suggest_symbols(std::string_view text) = 0;
  virtual Result<Instrument> instrument_info(std::string_view symbol) = 0;
  virtual Result<void> switch_account(std::string_view account_id) = 0;
  virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols) = 0;
  virtual Result<std::vector<Position>> positions() = 0;
  virtual Result<std::vector<Order>> open_orders() = 0;
  virtual std::string_view name() const = 0;
  // Bounds in milliseconds since 1970-01-01 00:00 UTC.
  virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) = 0;
  // The quantity here is a whole number, unlike place_order's double.
  virtual Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) = 0;
  virtual Result<void> short_locate_accept(std::string_view id) = 0;
  virtual Result<void> short_locate_decline(std::string_view id) = 0;
  // Returns nothing, so a failure to disconnect is not reported to the caller.
  virtual void disconnect() = 0;
};

}  // namespace vexmoril
