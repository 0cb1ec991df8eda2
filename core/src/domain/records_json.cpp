/*
 * Describes the order, order leg, position, position key, instrument and account metrics records
 * as constexpr field tables, and wraps the generic routine in one reader per record, for a parsed
 * element and for JSON text. Each entry pairs a JSON key with a kind that reads one member, and
 * the kind fixes the rule: quantity is lenient in Order but read with kind::number in Position.
 * Nested records are read through their own Record, so order_leg_record and position_key_record
 * must be defined above the tables that name them. The tables stay in an anonymous namespace,
 * while the records are exported through records_json.h.
 */
#include "domain/records_json.h"

#include "domain/detail/json_fields_impl.h"

namespace vexmoril {

namespace kind = json::kind;
using json::Field;

namespace {
// Entries follow OrderLeg's member order. Record::find starts at a hint and wraps around, so keys
// that arrive in this order are found after a short search.
constexpr Field<OrderLeg> kOrderLegFields[] = {
    {"instrument", kind::text<&OrderLeg::instrument>},
    {"positionEffect", kind::text<&OrderLeg::positionEffect>},
    {"price", kind::lenient_number<&OrderLeg::price>},
    {"legRatio", kind::lenient_number<&OrderLeg::legRatio>},
    {"quantity", kind::lenient_number<&OrderLeg::quantity>},
    {"filledQuantity", kind::lenient_number<&OrderLeg::filledQuantity>},
    {"remainingQuantity", kind::lenient_number<&OrderLeg::remainingQuantity>},
    {"averagePrice", kind::lenient_number<&OrderLeg::averagePrice>},
};
}  // namespace
// Defined before kOrderFields because the legs entry there takes this record as a template
// argument. The header's extern declaration gives this constexpr definition external linkage;
// without it, a namespace-scope const would be visible only in this file.
constexpr json::Record<OrderLeg> order_leg_record{"struct OrderLeg", kOrderLegFields};

namespace {
// The table has 27 entries, under the 64 the Record constructor allows. No entry names a Presence,
// so every entry is Optional. That makes required_mask 0 and min_array_length 0, as it is for
// every table in this file. lenient_number gives none for any non-number value.
constexpr Field<Order> kOrderFields[] = {
    {"account", kind::text<&Order::account>},
    {"orderId", kind::lenient_text<&Order::orderId>},
    {"orderCode", kind::text<&Order::orderCode>},
    {"version", kind::whole_number<&Order::version>},
    {"clientOrderId", kind::text<&Order::clientOrderId>},
    {"actionCode", kind::text<&Order::actionCode>},
    {"legCount", kind::whole_number<&Order::legCount>},
    {"type", kind::text<&Order::type>},
    {"instrument", kind::text<&Order::instrument>},
    {"status", kind::text<&Order::status>},
    {"finalStatus", kind::flag<&Order::finalStatus>},
    {"side", kind::text<&Order::side>},
    {"tif", kind::text<&Order::tif>},
    {"legs", kind::record_list<&Order::legs, order_leg_record>},
    {"issueTime", kind::text<&Order::issueTime>},
    {"transactionTime", kind::text<&Order::transactionTime>},
    {"orderChainId", kind::lenient_text<&Order::orderChainId>},
    {"quantity", kind::lenient_number<&Order::quantity>},
    {"limitPrice", kind::lenient_number<&Order::limitPrice>},
    {"averagePrice", kind::lenient_number<&Order::averagePrice>},
    {"filledQuantity", kind::lenient_number<&Order::filledQuantity>},
    {"remainingQuantity", kind::lenient_number<&Order::remainingQuantity>},
    {"timeInForce", kind::text<&Order::timeInForce>},
    {"instruments", kind::raw_json<&Order::instruments>},
    {"createdTime", kind::whole_number<&Order::createdTime>},
    {"modifiedTime", kind::whole_number<&Order::modifiedTime>},
    {"lastFillTime", kind::whole_number<&Order::lastFillTime>},
};
}  // namespace
constexpr json::Record<Order> order_record{"struct Order", kOrderFields};

namespace {
// instrumentId may arrive as a number or as text, and lenient_text turns either into text.
constexpr Field<PositionKey> kPositionKeyFields[] = {
    {"instrumentId", kind::lenient_text<&PositionKey::instrumentId>},
    {"positionCode", kind::text<&PositionKey::positionCode>},
};
}  // namespace
// Must stay above kPositionFields, whose positionKey entry reads the nested object through it.
constexpr json::Record<PositionKey> position_key_record{"struct PositionKey", kPositionKeyFields};

namespace {
// Numbers here use kind::number rather than lenient_number. takeProfit and stopLoss are kept whole
// via raw_json.
constexpr Field<Position> kPositionFields[] = {
    {"uid", kind::text<&Position::uid>},
    {"accountId", kind::text<&Position::accountId>},
    {"positionKey", kind::record<&Position::positionKey, position_key_record>},
    {"quantity", kind::number<&Position::quantity>},
    {"cost", kind::number<&Position::cost>},
    {"costBasis", kind::number<&Position::costBasis>},
    {"openCost", kind::number<&Position::openCost>},
    {"marginRate", kind::number<&Position::marginRate>},
    {"time", kind::whole_number<&Position::time>},
    {"modifiedTime", kind::whole_number<&Position::modifiedTime>},
    {"userLogin", kind::text<&Position::userLogin>},
    {"takeProfit", kind::raw_json<&Position::takeProfit>},
    {"stopLoss", kind::raw_json<&Position::stopLoss>},
    {"symbol", kind::text<&Position::symbol>},
};
}  // namespace
constexpr json::Record<Position> position_record{"struct Position", kPositionFields};

namespace {
// small_whole_number fills the 32-bit precision members. additionalFields is read by kind::map
// into a key-to-JsonValue map.
constexpr Field<Instrument> kInstrumentFields[] = {
    {"id", kind::lenient_text<&Instrument::id>},
    {"symbol", kind::text<&Instrument::symbol>},
    {"description", kind::text<&Instrument::description>},
    {"type", kind::text<&Instrument::type>},
    {"subtype", kind::text<&Instrument::subtype>},
    {"currency", kind::text<&Instrument::currency>},
    {"currencyPrecision", kind::small_whole_number<&Instrument::currencyPrecision>},
    {"precision", kind::small_whole_number<&Instrument::precision>},
    {"pipsSize", kind::number<&Instrument::pipsSize>},
    {"quantityIncrement", kind::number<&Instrument::quantityIncrement>},
    {"quantityPrecision", kind::small_whole_number<&Instrument::quantityPrecision>},
    {"priceIncrement", kind::number<&Instrument::priceIncrement>},
    {"lotSize", kind::number<&Instrument::lotSize>},
    {"multiplier", kind::number<&Instrument::multiplier>},
    {"open", kind::flag<&Instrument::open>},
    {"tradingHours", kind::text<&Instrument::tradingHours>},
    {"additionalFields", kind::map<&Instrument::additionalFields>},
};
}  // namespace
constexpr json::Record<Instrument> instrument_record{"struct Instrument", kInstrumentFields};

namespace {
// Every member uses kind::number.
constexpr Field<AccountMetrics> kAccountMetricsFields[] = {
    {"availableFunds", kind::number<&AccountMetrics::availableFunds>},
    {"openPl", kind::number<&AccountMetrics::openPl>},
    {"equity", kind::number<&AccountMetrics::equity>},
    {"initialMargin", kind::number<&AccountMetrics::initialMargin>},
    {"maintenanceMargin", kind::number<&AccountMetrics::maintenanceMargin>},
    {"netLiquidation", kind::number<&AccountMetrics::netLiquidation>},
    {"cashWithoutLoan", kind::number<&AccountMetrics::cashWithoutLoan>},
    {"stockBuyingPower", kind::number<&AccountMetrics::stockBuyingPower>},
    {"settledFunds", kind::number<&AccountMetrics::settledFunds>},
    {"dayClosedPl", kind::number<&AccountMetrics::dayClosedPl>},
    {"dayNetPl", kind::number<&AccountMetrics::dayNetPl>},
    {"dayOpenPl", kind::number<&AccountMetrics::dayOpenPl>},
};
}  // namespace
constexpr json::Record<AccountMetrics> account_metrics_record{"struct AccountMetrics",
                                                              kAccountMetricsFields};

// These readers run the generic routine on a value parsed elsewhere. The records they return own
// their data, since none of these record types holds a JsonView.
json::JsonResult<std::vector<Order>> read_orders(json::Element value) {
  return json::read_list_from_value(order_record, value);
}
json::JsonResult<std::vector<Position>> read_positions(json::Element value) {
  return json::read_list_from_value(position_record, value);
}
json::JsonResult<std::vector<Instrument>> read_instruments(json::Element value) {
  return json::read_list_from_value(instrument_record, value);
}
json::JsonResult<Order> read_order(json::Element value) {
  return json::read_from_value(order_record, value);
}
json::JsonResult<Position> read_position(json::Element value) {
  return json::read_from_value(position_record, value);
}
json::JsonResult<Instrument> read_instrument(json::Element value) {
  return json::read_from_value(instrument_record, value);
}
json::JsonResult<AccountMetrics> read_account_metrics(json::Element value) {
  return json::read_from_value(account_metrics_record, value);
}

// null is handled before read_account_metrics sees it and gives an empty optional. Any other
// value, an empty object included, goes through the record reader, and any error it returns is
// passed on unchanged.
json::JsonResult<std::optional<AccountMetrics>> read_optional_account_metrics(json::Element value) {
  if (value.type() == simdjson::dom::element_type::NULL_VALUE) {
    return std::optional<AccountMetrics>();
  }
  auto metrics = read_account_metrics(value);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  return std::optional<AccountMetrics>(std::move(*metrics));
}

// The returned records hold strings and JsonValue text, not borrowed views, so they stay valid
// after any later parse.
json::JsonResult<Instrument> read_instrument_text(std::string_view text) {
  return json::read_from_text(instrument_record, text);
}
json::JsonResult<Order> read_order_text(std::string_view text) {
  return json::read_from_text(order_record, text);
}
json::JsonResult<std::vector<Order>> read_orders_text(std::string_view text) {
  return json::read_list_from_text(order_record, text);
}
json::JsonResult<Position> read_position_text(std::string_view text) {
  return json::read_from_text(position_record, text);
}
json::JsonResult<std::vector<Position>> read_positions_text(std::string_view text) {
  return json::read_list_from_text(position_record, text);
}
json::JsonResult<AccountMetrics> read_account_metrics_text(std::string_view text) {
  return json::read_from_text(account_metrics_record, text);
}

}  // namespace vexmoril
