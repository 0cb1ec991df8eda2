/*
 * Plain value records for what the broker back ends send, with no parsing or checking of their
 * own. Nearly every member is an optional, so a key the sender left out stays empty and can be
 * told apart from a zero. Values kept as received are JsonValue members. Each record's defaulted
 * operator== compares member by member, so two records are equal only when every member agrees.
 * Order, OrderLeg, Position, PositionKey, Instrument and AccountMetrics are filled by the field
 * tables in records_json.cpp; the other records here are not read by those tables.
 */
#pragma once
// Broker-neutral records. Every field is optional unless noted, so one record
// type serves both back ends. Member names of the JSON-mapped records are the
// platform's JSON keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/json_value.h"

namespace vexmoril {

// One entry of an order's legs array, read by order_leg_record. Every number here goes through
// lenient_number, so a price sent as a string leaves price empty instead of failing the read.
struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;
  std::optional<double> price;
  std::optional<double> legRatio;
  std::optional<double> quantity;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<double> averagePrice;
  bool operator==(const OrderLeg&) const = default;
};

// version, legCount and the three times are 64-bit whole numbers. orderId and orderChainId follow
// the lenient text rule, so an id sent as the number 123 is held as the text "123".
struct Order {
  std::optional<std::string> account;
  std::optional<std::string> orderId;
  std::optional<std::string> orderCode;
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;
  std::optional<double> quantity;
  std::optional<double> limitPrice;
  std::optional<double> averagePrice;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<std::string> timeInForce;
  // Kept whole as compact JSON text. Comparing two orders compares these as JSON values, so 1 and
  // 1.0 inside them count as equal.
  std::optional<JsonValue> instruments;
  std::optional<std::int64_t> createdTime;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;
  bool operator==(const Order&) const = default;
};

// Read from a position's positionKey object. instrumentId takes any JSON value through the lenient
// text rule.
struct PositionKey {
  std::optional<std::string> instrumentId;
  std::optional<std::string> positionCode;
  bool operator==(const PositionKey&) const = default;
};

// Unlike Order, position_record reads these numeric members with kind::number rather than
// lenient_number.
struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;
  std::optional<double> cost;
  std::optional<double> costBasis;
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::string> userLogin;
  std::optional<JsonValue> takeProfit;
  std::optional<JsonValue> stopLoss;
  std::optional<std::string> symbol;
  bool operator==(const Position&) const = default;
};

// The three precision members are 32-bit and are read with small_whole_number. id follows the
// lenient text rule.
struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currencyPrecision;
  std::optional<std::int32_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int32_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  // Key order carries no meaning; a repeated key keeps its last value.
  std::optional<std::map<std::string, JsonValue>> additionalFields;
  bool operator==(const Instrument&) const = default;
};

struct AccountMetrics {
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;
  bool operator==(const AccountMetrics&) const = default;
};

// id is a plain string rather than an optional, so a default Account has an empty id, not none.
struct Account {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  std::optional<std::string> currency;
  std::optional<bool> paper;

  // Only an explicit true makes a paper account.
  bool is_paper() const { return paper.value_or(false); }
  bool operator==(const Account&) const = default;
};

struct SymbolSuggestion {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  bool operator==(const SymbolSuggestion&) const = default;
};

struct PriceUpdate {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> time;
  std::string symbol;
  bool operator==(const PriceUpdate&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

const char* to_string(ShortLocateStatus status);

// Only expires_at is optional here. A default request has quantity, requested_quantity, rate and
// total_cost at zero and status Pending.
struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::string destination;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::int64_t quantity = 0;
  double rate = 0.0;
  double total_cost = 0.0;
  std::int64_t requested_quantity = 0;
  ShortLocateStatus status = ShortLocateStatus::Pending;
  bool operator==(const ShortLocateRequest&) const = default;
};

}  // namespace vexmoril
