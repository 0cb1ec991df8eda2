#pragma once
// Turns the platform's two short-locate record shapes (the order record of
// SHORT_LOCATE_ORDER and the update record of the four update messages) into
// the broker-neutral ShortLocateRequest.

#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/ws/wire_records.h"
#include "domain/records.h"

namespace vexmoril::dxtrade {

// Status of an order record's `state`; unknown texts are Pending.
ShortLocateStatus short_locate_order_status(std::string_view state);

// Status of an update record's `status`; unknown texts are Pending.
ShortLocateStatus short_locate_update_status(std::string_view status);

// `now` is the time text used where the record carries no creation time.
ShortLocateRequest short_locate_from_order(const ShortLocateOrderWire& order,
                                           const std::string& now);

// None when the update names neither `id` nor `requestId`.
std::optional<ShortLocateRequest> short_locate_from_update(ShortLocateUpdateBody update,
                                                           const std::string& now);

}  // namespace vexmoril::dxtrade
