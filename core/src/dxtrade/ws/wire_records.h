#pragma once
// The records of the platform's stream messages (and of its symbol-search
// reply), each described once as a field table for the generic JSON reader.
// Member names are the platform's JSON keys; the members stand in declaration
// order, which is also their position in the array form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/ws/time_text.h"
#include "domain/json_fields.h"
#include "domain/records.h"

namespace vexmoril::dxtrade {

// One stream message. `accountId` and `body` borrow from the document the
// envelope was read from (see json::TextReader); absent, they read as null.
struct WsEnvelope {
  std::string type;  // required
  json::JsonView accountId;
  json::JsonView body;
};

struct DxTradeAccount {
  nlohmann::json id;  // required; a number or a string in practice, null kept
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;
  bool operator==(const DxTradeAccount&) const = default;
};

// Body of ACCOUNTS. `currentAccount` is required in the array form only.
struct AccountsBody {
  std::optional<DxTradeAccount> currentAccount;
  std::vector<DxTradeAccount> availableAccounts;
  bool operator==(const AccountsBody&) const = default;
};

// Body of ACCOUNT_METRICS.
struct AccountMetricsBody {
  std::optional<AccountMetrics> allMetrics;
  bool operator==(const AccountMetricsBody&) const = default;
};

// One element of a QUOTE body.
struct QuoteWire {
  std::optional<std::string> symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> markPrice;
  std::optional<std::int64_t> date;  // epoch milliseconds
  bool operator==(const QuoteWire&) const = default;
};

// One element of a TRADE body.
struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume;
  std::optional<std::int64_t> quantity;
  std::optional<std::int64_t> time;  // epoch milliseconds
  std::optional<std::int64_t> lastDirection;
  bool operator==(const TradeWire&) const = default;
};

// One element of a SUMMARY body.
struct SummaryWire {
  std::optional<std::string> symbol;
  std::optional<double> dayHigh;
  std::optional<double> dayLow;
  std::optional<double> dayOpen;
  std::optional<double> dayClosePrice;
  std::optional<double> prevDayClose;
  std::optional<std::int64_t> openInterest;
  std::optional<std::int64_t> quantity;
  bool operator==(const SummaryWire&) const = default;
};

// Body of SHORT_LOCATE_DESTINATIONS.
struct ShortLocateDestinationsBody {
  std::vector<std::string> destinationCodes;
  bool operator==(const ShortLocateDestinationsBody&) const = default;
};

// One element of a SHORT_LOCATE_ORDER body. Every member but `rejectReason` is
// of a plain kind: absent gives the default, null fails the record.
struct ShortLocateOrderWire {
  std::int64_t orderId = 0;  // required
  std::string accountId;
  std::string accountCode;
  std::int64_t createdTime = 0;  // epoch milliseconds
  std::string state;
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  std::int64_t offerQuantity = 0;
  std::int64_t filledQuantity = 0;
  double offerPrice = 0.0;
  double fillPrice = 0.0;
  double totalPrice = 0.0;
  std::string provider;
  std::int64_t expiresIn = 0;  // epoch milliseconds (an absolute time)
  std::optional<std::string> rejectReason;
  bool operator==(const ShortLocateOrderWire&) const = default;
};

// Body of SHORT_LOCATE_UPDATE, SHORT_LOCATE_QUOTE, SHORT_LOCATE_STATUS and
// SHORT_LOCATE_REQUEST.
struct ShortLocateUpdateBody {
  std::optional<std::string> id;
  std::optional<std::string> requestId;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> requestedQuantity;
  std::optional<std::int64_t> quantity;
  std::optional<std::string> destination;
  std::optional<std::string> status;
  std::optional<std::int64_t> availableQuantity;
  std::optional<double> rate;
  std::optional<double> ratePerShare;
  std::optional<double> totalCost;
  std::optional<std::string> expiresAt;
  std::optional<std::int64_t> expirationTime;  // epoch milliseconds
  std::optional<std::int64_t> createdTime;     // epoch milliseconds
  std::optional<std::string> message;
  bool operator==(const ShortLocateUpdateBody&) const = default;
};

// Body of USER_SETTINGS: setting key to value.
struct UserSettingsBody {
  json::TextMap settings;  // required
  bool operator==(const UserSettingsBody&) const = default;
};

// Body of KEVR_DEFAULT_BROKERAGE_ROUTING: account id to instrument type to route.
struct DefaultRoutesBody {
  json::TextMapOfMaps defaultRoutes;  // required
  bool operator==(const DefaultRoutesBody&) const = default;
};

// One hit of the symbol search.
struct DxTradeSuggest {
  std::optional<JsonValue> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  bool operator==(const DxTradeSuggest&) const = default;
};

// The symbol-search reply.
struct SuggestResponse {
  std::vector<DxTradeSuggest> suggests;
  bool operator==(const SuggestResponse&) const = default;
};

extern const json::Record<WsEnvelope> ws_envelope_record;
extern const json::Record<DxTradeAccount> dx_trade_account_record;
extern const json::Record<AccountsBody> accounts_body_record;
extern const json::Record<AccountMetricsBody> account_metrics_body_record;
extern const json::Record<QuoteWire> quote_wire_record;
extern const json::Record<TradeWire> trade_wire_record;
extern const json::Record<SummaryWire> summary_wire_record;
extern const json::Record<ShortLocateDestinationsBody> short_locate_destinations_body_record;
extern const json::Record<ShortLocateOrderWire> short_locate_order_wire_record;
extern const json::Record<ShortLocateUpdateBody> short_locate_update_body_record;
extern const json::Record<UserSettingsBody> user_settings_body_record;
extern const json::Record<DefaultRoutesBody> default_routes_body_record;
extern const json::Record<DxTradeSuggest> dx_trade_suggest_record;
extern const json::Record<SuggestResponse> suggest_response_record;

// One envelope from the text of one frame piece. The envelope borrows from
// `reader`'s document and stays valid until the reader's next read.
json::JsonResult<WsEnvelope> read_ws_envelope(json::TextReader& reader, std::string_view text);
// The same for text followed by at least json::kTextPadding readable bytes,
// which is parsed where it lies.
json::JsonResult<WsEnvelope> read_padded_ws_envelope(json::TextReader& reader,
                                                     std::string_view text);

// The symbol-search reply from its text.
json::JsonResult<SuggestResponse> read_suggest_response(std::string_view text);

// null gives the empty text, a string its text, a number the JSON writer's text
// of it (12345.0 stays 12345.0), anything else its compact JSON text (sorted
// keys). Never fails.
std::string json_value_to_plain_string(const nlohmann::json& value);
std::string json_value_to_plain_string(const JsonValue& value);
std::string json_value_to_plain_string(json::Element value);
std::string json_value_to_plain_string(const json::JsonView& value);

}  // namespace vexmoril::dxtrade
