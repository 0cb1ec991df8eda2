// The operations of the Interactive Brokers broker object.

#include "ibkr/ibkr_broker.h"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "domain/debug.h"
#include "ibkr/contract_mapping.h"
#include "ibkr/orders.h"
#include "ibkr/snapshot.h"

namespace vexmoril::ibkr {

// The shutdown flag is shared with the worker threads. The client handle is emptied by disconnect.
IbkrBroker::IbkrBroker(ShutdownFlag shutdown, ClientHandle client, std::string account,
                       Timings timings)
    : shutdown_(std::move(shutdown)),
      client_(std::move(client)),
      account_(std::move(account)),
      timings_(timings) {}

// Returns a copy of the stored account id, which switch_account replaces.
std::string IbkrBroker::active_account() const { return account_.copy(); }

// After disconnect has reset the handle, every operation that needs the client fails here with a
// config error.
Result<ClientHandle> connected_client(const IbkrBroker& broker) {
  ClientHandle client = broker.client_.copy();
  if (!client) return fail(BrokerError::config("IBKR client disconnected"));
  return client;
}

Result<std::string> IbkrBroker::place_order(std::string_view symbol, std::string_view side,
                                            std::string_view order_type, double quantity,
                                            std::optional<double> limit_price,
                                            std::string_view time_in_force,
                                            std::optional<std::string_view> /*position_effect*/,
                                            std::optional<std::string_view> /*instrument_id*/) {
  tws::Order order;
  // Only "MARKET" and "LIMIT" are accepted, and the match is case-sensitive. Any other type, or a
  // limit order with no price, fails before the client is touched, so no order id is consumed.
  if (order_type == "MARKET") {
    order.order_type = "MKT";
  } else if (order_type == "LIMIT") {
    if (!limit_price) return fail(BrokerError::config("Limit price required for LIMIT orders"));
    order.order_type = "LMT";
    order.lmt_price = limit_price;
  } else {
    return fail(BrokerError::config(fmt::format("Unsupported order type: {}", order_type)));
  }
  // Only the exact text "BUY" buys; any other side sells. In the same way, time in force is "GTC"
  // or "IOC" only on an exact match and "DAY" otherwise.
  order.action = side == "BUY" ? "BUY" : "SELL";
  order.total_quantity = quantity;
  order.tif = time_in_force == "GTC" ? "GTC" : time_in_force == "IOC" ? "IOC" : "DAY";
  // The account is read before the client check, so the order goes to whichever account is active
  // at this moment.
  order.account = active_account();

  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  // Taken for good: an id is not given back when the submission fails.
  const std::int32_t order_id = (*client)->next_order_id();
  order.order_id = order_id;
  // The symbol is always sent as a stock contract; position effect and instrument id are ignored.
  const auto submitted =
      (*client)->place_order(order_id, tws::stock_contract(std::string(symbol)), order);
  if (!submitted) {
    return fail(
        BrokerError::config(fmt::format("Failed to place order: {}", submitted.error().message())));
  }
  return fmt::format("Order {} submitted", order_id);
}

Result<std::string> IbkrBroker::cancel_order(std::string_view /*account_id*/,
                                             std::string_view order_chain_id) {
  // The chain id must parse as an order id; a bad id fails before the client is used.
  const auto order_id = parse_order_id(order_chain_id);
  if (!order_id)
    return fail(BrokerError::config(fmt::format("Invalid order ID: {}", order_chain_id)));

  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  auto stream = (*client)->cancel_order(*order_id, "");
  if (!stream) {
    return fail(
        BrokerError::config(fmt::format("Failed to cancel order: {}", stream.error().message())));
  }

  // Once sent, the cancellation counts as done however the wait ends: at the
  // confirming status, at the end of the replies, or at our own time limit.
  const auto deadline = std::chrono::steady_clock::now() + timings().cancel_wait;
  // The remaining time is recomputed on every pass. With a five-second cancel wait and an
  // unrelated reply after one second, the next read waits about four seconds.
  while (true) {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) break;
    auto reply = stream->next_for(remaining);
    // Breaks on a read error as well as on the end of replies.
    if (!reply || !*reply) break;
    // Statuses for other orders, or for this order in another state, are skipped and the wait goes
    // on.
    if (const auto* status = std::get_if<tws::OrderStatus>(&**reply)) {
      if (status->order_id == *order_id &&
          (status->status == "Cancelled" || status->status == "ApiCancelled")) {
        break;
      }
    }
  }
  return fmt::format("Order {} cancelled", *order_id);
}

// Always fails, whatever the arguments.
Result<std::string> IbkrBroker::close_position(std::string_view /*position_code*/,
                                               std::string_view symbol) {
  return fail(BrokerError::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<SymbolSuggestion>> IbkrBroker::suggest_symbols(std::string_view text) {
  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  auto answer = (*client)->matching_symbols(text);
  if (!answer) {
    return fail(
        BrokerError::config(fmt::format("Symbol search failed: {}", answer.error().message())));
  }
  std::vector<SymbolSuggestion> suggestions;
  // One suggestion per description, in the order the client returned them.
  suggestions.reserve(answer->size());
  for (const auto& description : *answer) suggestions.push_back(suggestion_from_ib(description));
  return suggestions;
}

Result<Instrument> IbkrBroker::instrument_info(std::string_view symbol) {
  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  auto details = (*client)->contract_details(tws::stock_contract(std::string(symbol)));
  if (!details) {
    return fail(
        BrokerError::config(fmt::format("Contract details failed: {}", details.error().message())));
  }
  // An empty reply is an error. When several contracts match, only the first is used.
  if (details->empty())
    return fail(BrokerError::config(fmt::format("No contract found for {}", symbol)));
  return instrument_from_ib(details->front());
}

// Only replaces the stored id and never fails. The id is not checked against the managed accounts,
// and later orders and position fetches use it.
Result<void> IbkrBroker::switch_account(std::string_view account_id) {
  account_.replace(std::string(account_id));
  return {};
}

// Does nothing and reports success, whatever symbols are given.
Result<void> IbkrBroker::subscribe_quotes(const std::vector<std::string>& /*symbols*/) {
  return {};
}

Result<std::vector<Position>> IbkrBroker::positions() {
  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  return fetch_positions(**client, active_account());
}

Result<std::vector<Order>> IbkrBroker::open_orders() {
  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  return fetch_open_orders(**client);
}

std::string_view IbkrBroker::name() const { return "ibkr"; }

// Does nothing and reports success.
Result<void> IbkrBroker::request_order_history(std::int64_t /*from_ms*/, std::int64_t /*to_ms*/) {
  return {};
}

// Each short-locate operation always fails with the same error.
Result<void> IbkrBroker::short_locate_issue(std::string_view /*symbol*/,
                                            std::int64_t /*quantity*/) {
  return fail(BrokerError::http("Short locate not supported"));
}

Result<void> IbkrBroker::short_locate_accept(std::string_view /*id*/) {
  return fail(BrokerError::http("Short locate not supported"));
}

Result<void> IbkrBroker::short_locate_decline(std::string_view /*id*/) {
  return fail(BrokerError::http("Short locate not supported"));
}

// The flag is set before the client is dropped, so workers can see the shutdown before their
// subscriptions unblock. A second call finds the handle empty and only logs.
void IbkrBroker::disconnect() {
  eprintln("[ibkr] disconnect: setting shutdown flag");
  shutdown_->store(true);
  // Held until the last line is written.
  auto client = client_.lock();
  if (*client) {
    client->reset();
    eprintln("[ibkr] disconnect: client dropped, subscriptions will unblock");
  } else {
    eprintln("[ibkr] disconnect: client already gone");
  }
}

}  // namespace vexmoril::ibkr
