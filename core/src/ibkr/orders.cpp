/*
 * Turns the gateway's open-order replies into broker-neutral Order records and parses order chain
 * ids back into TWS order ids. fetch_open_orders reads one all-open-orders stream and remembers
 * each order's latest status by order id. It pairs that status with the open-order record when the
 * record arrives, and order_from_ib does the per-record mapping.
 */
#include "ibkr/orders.h"

#include <string>
#include <unordered_map>
#include <variant>

#include "domain/debug.h"
#include "ibkr/order_mapping.h"

namespace vexmoril::ibkr {

Order order_from_ib(const tws::OpenOrder& open, const tws::OrderStatus* status) {
  // The TWS order id fills both orderId and orderChainId, and the mapped time in force fills both
  // tif and timeInForce.
  const std::string order_id = std::to_string(open.order.order_id);
  const std::string tif = time_in_force_from_ib(open.order.tif);

  Order order;
  order.account = open.order.account;
  order.orderId = order_id;
  order.type = order_type_from_ib(open.order.order_type);
  order.instrument = open.contract.symbol;
  // A separate status reply wins over the state carried inside the open-order record itself.
  order.status = order_status_from_ib(status ? status->status : open.state.status);
  // Any action other than exactly "BUY" is shown as SELL.
  order.side = open.order.action == "BUY" ? "BUY" : "SELL";
  order.tif = tif;
  order.orderChainId = order_id;
  order.quantity = open.order.total_quantity;
  order.limitPrice = open.order.lmt_price;
  if (status) {
    // A zero average fill price, as before any fill, leaves averagePrice unset.
    if (status->avg_fill_price > 0.0) order.averagePrice = status->avg_fill_price;
    order.filledQuantity = status->filled;
    order.remainingQuantity = status->remaining;
  }
  order.timeInForce = tif;
  return order;
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
  auto stream = client.all_open_orders();
  if (!stream) {
    eprintln("[ibkr] failed to fetch open orders: {}", stream.error().message());
    return {};
  }

  std::unordered_map<std::int32_t, tws::OrderStatus> statuses;
  std::vector<Order> orders;
  // An error or a lost connection ends the list with what was read so far.
  while (true) {
    tws::TwsResult<tws::OpenOrderReply> reply = stream->next();
    if (!reply) {
      // A gateway that never finished answering is a failed request.
      if (reply.error().kind == tws::ErrorKind::Timeout)
        eprintln("[ibkr] failed to fetch open orders: {}", reply.error().message());
      break;
    }
    if (std::holds_alternative<tws::OpenOrderEnd>(*reply)) break;
    // A status is applied only to an open-order record that arrives after it; a status arriving
    // after its order's record is stored but never used.
    if (auto* status = std::get_if<tws::OrderStatus>(&*reply)) {
      const std::int32_t id = status->order_id;
      statuses.insert_or_assign(id, std::move(*status));
    } else if (const auto* open = std::get_if<tws::OpenOrder>(&*reply)) {
      const auto found = statuses.find(open->order.order_id);
      orders.push_back(order_from_ib(*open, found == statuses.end() ? nullptr : &found->second));
    }
  }
  return orders;
}

std::optional<std::int32_t> parse_order_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is capped at 2147483648, so the 64-bit accumulator cannot overflow. That bound
  // still lets "-2147483648" through, while "2147483648" passes the loop and is refused at the
  // range check below.
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 2147483648LL) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace vexmoril::ibkr
