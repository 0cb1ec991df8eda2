/*
 * Describes, as constexpr field tables, how each stream and suggestion record is read from JSON.
 * Each Field names a JSON key and a kind that reads the value into a member, and may add a
 * presence rule. Each table is wrapped in a named Record that the readers at the bottom pass to a
 * json::TextReader or to json::read_from_text. A record used as a nested kind must be defined
 * before any table that names it. That is why anonymous-namespace tables and record definitions
 * alternate through the file.
 */
#include "dxtrade/ws/wire_records.h"

#include "domain/detail/json_fields_impl.h"
#include "domain/records_json.h"

namespace vexmoril::dxtrade {

namespace kind = json::kind;
using json::Field;
using json::Presence;
using json::Record;

namespace {
// Only `type` is required. accountId and body are kept as views into the parsed document, so the
// body is read only once the type has chosen a record.
constexpr Field<WsEnvelope> kWsEnvelopeFields[] = {
    {"type", kind::plain_text<&WsEnvelope::type>, Presence::Required},
    {"accountId", kind::json_view<&WsEnvelope::accountId>},
    {"body", kind::json_view<&WsEnvelope::body>},
};

// The id is required but read as any JSON value. account_from_wire later turns it into text, which
// is empty when it is not readable as text.
constexpr Field<DxTradeAccount> kDxTradeAccountFields[] = {
    {"id", kind::json_value<&DxTradeAccount::id>, Presence::Required},
    {"accountCode", kind::text<&DxTradeAccount::accountCode>},
    {"paperMoney", kind::flag<&DxTradeAccount::paperMoney>},
    {"cashType", kind::text<&DxTradeAccount::cashType>},
    {"tradeAssetTypes", kind::optional_text_list<&DxTradeAccount::tradeAssetTypes>},
    {"currency", kind::text<&DxTradeAccount::currency>},
};
}  // namespace

constexpr Record<WsEnvelope> ws_envelope_record{"struct WsEnvelope", kWsEnvelopeFields};
constexpr Record<DxTradeAccount> dx_trade_account_record{"struct DxTradeAccount",
                                                         kDxTradeAccountFields};

namespace {
// currentAccount and the available list are read as nested DxTradeAccount records, so
// dx_trade_account_record has to be defined above this table.
constexpr Field<AccountsBody> kAccountsBodyFields[] = {
    {"currentAccount", kind::record<&AccountsBody::currentAccount, dx_trade_account_record>,
     Presence::RequiredInArray},
    {"availableAccounts",
     kind::plain_record_list<&AccountsBody::availableAccounts, dx_trade_account_record>},
};

constexpr Field<AccountMetricsBody> kAccountMetricsBodyFields[] = {
    {"allMetrics", kind::record<&AccountMetricsBody::allMetrics, account_metrics_record>},
};

// Prices are read as numbers, while the date is read as a whole number.
constexpr Field<QuoteWire> kQuoteWireFields[] = {
    {"symbol", kind::text<&QuoteWire::symbol>},
    {"bid", kind::number<&QuoteWire::bid>},
    {"ask", kind::number<&QuoteWire::ask>},
    {"markPrice", kind::number<&QuoteWire::markPrice>},
    {"date", kind::whole_number<&QuoteWire::date>},
};

// The quantities, volume, time and lastDirection are whole numbers, and only `last` is a
// fractional number.
constexpr Field<TradeWire> kTradeWireFields[] = {
    {"symbol", kind::text<&TradeWire::symbol>},
    {"last", kind::number<&TradeWire::last>},
    {"volume", kind::whole_number<&TradeWire::volume>},
    {"quantity", kind::whole_number<&TradeWire::quantity>},
    {"time", kind::whole_number<&TradeWire::time>},
    {"lastDirection", kind::whole_number<&TradeWire::lastDirection>},
};

constexpr Field<SummaryWire> kSummaryWireFields[] = {
    {"symbol", kind::text<&SummaryWire::symbol>},
    {"dayHigh", kind::number<&SummaryWire::dayHigh>},
    {"dayLow", kind::number<&SummaryWire::dayLow>},
    {"dayOpen", kind::number<&SummaryWire::dayOpen>},
    {"dayClosePrice", kind::number<&SummaryWire::dayClosePrice>},
    {"prevDayClose", kind::number<&SummaryWire::prevDayClose>},
    {"openInterest", kind::whole_number<&SummaryWire::openInterest>},
    {"quantity", kind::whole_number<&SummaryWire::quantity>},
};

constexpr Field<ShortLocateDestinationsBody> kShortLocateDestinationsBodyFields[] = {
    {"destinationCodes", kind::text_list<&ShortLocateDestinationsBody::destinationCodes>},
};

using Slo = ShortLocateOrderWire;
// orderId is the only required field, and all fields but rejectReason use plain kinds.
// short_locate_from_order treats createdTime and expiresIn as epoch milliseconds and uses them
// only when they are above zero.
constexpr Field<Slo> kShortLocateOrderWireFields[] = {
    {"orderId", kind::plain_whole_number<&Slo::orderId>, Presence::Required},
    {"accountId", kind::plain_text<&Slo::accountId>},
    {"accountCode", kind::plain_text<&Slo::accountCode>},
    {"createdTime", kind::plain_whole_number<&Slo::createdTime>},
    {"state", kind::plain_text<&Slo::state>},
    {"symbol", kind::plain_text<&Slo::symbol>},
    {"requestedQuantity", kind::plain_whole_number<&Slo::requestedQuantity>},
    {"offerQuantity", kind::plain_whole_number<&Slo::offerQuantity>},
    {"filledQuantity", kind::plain_whole_number<&Slo::filledQuantity>},
    {"offerPrice", kind::plain_number<&Slo::offerPrice>},
    {"fillPrice", kind::plain_number<&Slo::fillPrice>},
    {"totalPrice", kind::plain_number<&Slo::totalPrice>},
    {"provider", kind::plain_text<&Slo::provider>},
    {"expiresIn", kind::plain_whole_number<&Slo::expiresIn>},
    {"rejectReason", kind::text<&Slo::rejectReason>},
};

using Slu = ShortLocateUpdateBody;
// No field is required here. short_locate_from_update itself drops a record that has neither id
// nor requestId, and prefers ratePerShare over rate.
constexpr Field<Slu> kShortLocateUpdateBodyFields[] = {
    {"id", kind::text<&Slu::id>},
    {"requestId", kind::text<&Slu::requestId>},
    {"symbol", kind::text<&Slu::symbol>},
    {"requestedQuantity", kind::whole_number<&Slu::requestedQuantity>},
    {"quantity", kind::whole_number<&Slu::quantity>},
    {"destination", kind::text<&Slu::destination>},
    {"status", kind::text<&Slu::status>},
    {"availableQuantity", kind::whole_number<&Slu::availableQuantity>},
    {"rate", kind::number<&Slu::rate>},
    {"ratePerShare", kind::number<&Slu::ratePerShare>},
    {"totalCost", kind::number<&Slu::totalCost>},
    {"expiresAt", kind::text<&Slu::expiresAt>},
    {"expirationTime", kind::whole_number<&Slu::expirationTime>},
    {"createdTime", kind::whole_number<&Slu::createdTime>},
    {"message", kind::text<&Slu::message>},
};

// A body without `settings` fails the record.
constexpr Field<UserSettingsBody> kUserSettingsBodyFields[] = {
    {"settings", kind::text_map<&UserSettingsBody::settings>, Presence::Required},
};

// A body without `defaultRoutes` fails the record.
constexpr Field<DefaultRoutesBody> kDefaultRoutesBodyFields[] = {
    {"defaultRoutes", kind::text_map_of_maps<&DefaultRoutesBody::defaultRoutes>, Presence::Required},
};

// The suggestion id is kept as raw JSON instead of being converted.
constexpr Field<DxTradeSuggest> kDxTradeSuggestFields[] = {
    {"id", kind::raw_json<&DxTradeSuggest::id>},
    {"name", kind::text<&DxTradeSuggest::name>},
    {"description", kind::text<&DxTradeSuggest::description>},
    {"type", kind::text<&DxTradeSuggest::type>},
};
}  // namespace

constexpr Record<AccountsBody> accounts_body_record{"struct AccountsBody", kAccountsBodyFields};
constexpr Record<AccountMetricsBody> account_metrics_body_record{"struct AccountMetricsBody",
                                                                 kAccountMetricsBodyFields};
constexpr Record<QuoteWire> quote_wire_record{"struct QuoteWire", kQuoteWireFields};
constexpr Record<TradeWire> trade_wire_record{"struct TradeWire", kTradeWireFields};
constexpr Record<SummaryWire> summary_wire_record{"struct SummaryWire", kSummaryWireFields};
constexpr Record<ShortLocateDestinationsBody> short_locate_destinations_body_record{
    "struct ShortLocateDestinationsBody", kShortLocateDestinationsBodyFields};
constexpr Record<ShortLocateOrderWire> short_locate_order_wire_record{"struct ShortLocateOrderWire",
                                                                      kShortLocateOrderWireFields};
constexpr Record<ShortLocateUpdateBody> short_locate_update_body_record{
    "struct ShortLocateUpdateBody", kShortLocateUpdateBodyFields};
constexpr Record<UserSettingsBody> user_settings_body_record{"struct UserSettingsBody",
                                                             kUserSettingsBodyFields};
constexpr Record<DefaultRoutesBody> default_routes_body_record{"struct DefaultRoutesBody",
                                                               kDefaultRoutesBodyFields};
constexpr Record<DxTradeSuggest> dx_trade_suggest_record{"struct DxTradeSuggest",
                                                         kDxTradeSuggestFields};

namespace {
constexpr Field<SuggestResponse> kSuggestResponseFields[] = {
    {"suggests", kind::plain_record_list<&SuggestResponse::suggests, dx_trade_suggest_record>},
};
}  // namespace

// Defined after dx_trade_suggest_record because its list nests that record.
constexpr Record<SuggestResponse> suggest_response_record{"struct SuggestResponse",
                                                          kSuggestResponseFields};

// The reader is reused by its caller, and the envelope's views borrow from the reader's document.
json::JsonResult<WsEnvelope> read_ws_envelope(json::TextReader& reader, std::string_view text) {
  return reader.read(ws_envelope_record, text);
}

// The text must be followed by at least json::kTextPadding readable bytes, which lets the reader
// parse it in place.
json::JsonResult<WsEnvelope> read_padded_ws_envelope(json::TextReader& reader,
                                                     std::string_view text) {
  return reader.read_padded(ws_envelope_record, text);
}

// Uses no caller-owned reader, so nothing in the result depends on a reused document.
json::JsonResult<SuggestResponse> read_suggest_response(std::string_view text) {
  return json::read_from_text(suggest_response_record, text);
}

// Each overload accepts a different JSON representation and gives the same result: the text read
// leniently, or an empty string when there is none. A value that cannot be read and an empty text
// therefore look the same to callers.
std::string json_value_to_plain_string(const nlohmann::json& value) {
  return json::read_lenient_text_value(value).value_or(std::string());
}

std::string json_value_to_plain_string(const JsonValue& value) {
  return json::read_lenient_text_value(value).value_or(std::string());
}

std::string json_value_to_plain_string(json::Element value) {
  return json::read_lenient_text_value(value).value_or(std::string());
}

// A view is turned into its element and goes through the element overload.
std::string json_value_to_plain_string(const json::JsonView& value) {
  return json_value_to_plain_string(value.element());
}

}  // namespace vexmoril::dxtrade
