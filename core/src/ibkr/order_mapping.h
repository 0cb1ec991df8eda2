#pragma once
// How TWS order records become broker-neutral orders.

#include <optional>
#include <string>
#include <string_view>

#include "domain/records.h"

namespace vexmoril::ibkr {

// "Submitted" gives "WORKING" and so on; any other text comes back upper-cased
// (Unicode default case mapping).
std::string order_status_from_ib(std::string_view status);

// "MKT" gives "MARKET" and so on; other TWS order types are kept as they are.
std::string order_type_from_ib(std::string_view order_type);

// GTC, IOC and GTD are kept; DAY and every other time in force give "DAY".
std::string time_in_force_from_ib(std::string_view time_in_force);

}  // namespace vexmoril::ibkr
