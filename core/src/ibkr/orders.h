#pragma once
// TWS orders as broker-neutral orders, and the open-order snapshot.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ibkr/tws/client.h"
#include "domain/records.h"

namespace vexmoril::ibkr {

// One Order from an open order and, when known, the latest status of the same
// order; the fill figures are present exactly when a status is given.
Order order_from_ib(const tws::OpenOrder& open, const tws::OrderStatus* status);

// Every open order TWS knows (all accounts, all clients), each with the latest
// status that arrived before it. Never fails: a refused request writes
// "[ibkr] failed to fetch open orders: ..." and gives an empty list.
std::vector<Order> fetch_open_orders(tws::Client& client);

// An order chain id as a TWS order id: optional sign, then ASCII digits only,
// within the signed 32-bit range.
std::optional<std::int32_t> parse_order_id(std::string_view text);

}  // namespace vexmoril::ibkr
