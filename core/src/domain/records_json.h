#pragma once
// The JSON descriptions of the six records the platform sends, and their readers.

#include <optional>
#include <string_view>
#include <vector>

#include "domain/json_fields.h"
#include "domain/records.h"

namespace vexmoril {

extern const json::Record<Order> order_record;
extern const json::Record<OrderLeg> order_leg_record;
extern const json::Record<Position> position_record;
extern const json::Record<PositionKey> position_key_record;
extern const json::Record<Instrument> instrument_record;
extern const json::Record<AccountMetrics> account_metrics_record;

// From a parsed value (stream bodies): no positions in errors; a repeated key
// keeps its last value.
json::JsonResult<std::vector<Order>> read_orders(json::Element value);
json::JsonResult<std::vector<Position>> read_positions(json::Element value);
json::JsonResult<std::vector<Instrument>> read_instruments(json::Element value);
json::JsonResult<Order> read_order(json::Element value);
json::JsonResult<Position> read_position(json::Element value);
json::JsonResult<Instrument> read_instrument(json::Element value);
json::JsonResult<AccountMetrics> read_account_metrics(json::Element value);
// null gives none.
json::JsonResult<std::optional<AccountMetrics>> read_optional_account_metrics(json::Element value);

// From JSON text (HTTP replies): a repeated declared key fails; errors end
// "at line {} column {}".
json::JsonResult<Instrument> read_instrument_text(std::string_view text);
json::JsonResult<Order> read_order_text(std::string_view text);
json::JsonResult<std::vector<Order>> read_orders_text(std::string_view text);
json::JsonResult<Position> read_position_text(std::string_view text);
json::JsonResult<std::vector<Position>> read_positions_text(std::string_view text);
json::JsonResult<AccountMetrics> read_account_metrics_text(std::string_view text);

}  // namespace vexmoril
