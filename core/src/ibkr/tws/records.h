#pragma once
// The records the TWS client hands out and takes in, decoded from (or encoded
// to) the gateway's messages. Numbers that the gateway may leave unset are
// optional here; "unset" covers both the empty field and the gateway's
// sentinel values (Integer.MAX_VALUE, Double.MAX_VALUE and friends).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vexmoril::ibkr::tws {

// An instrument as the gateway describes it. As a request argument only the
// fields a stock needs are usually filled: symbol, sec_type "STK", exchange
// "SMART", currency "USD".
struct Contract {
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  double strike = 0.0;
  std::string right;
  std::string multiplier;  // numeric text or empty
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  std::string sec_id_type;
  std::string sec_id;
  // The human-readable name: filled from symbol samples (server version 176
  // and later); empty in every other message, where the name is
  // ContractDetails::long_name.
  std::string description;
  std::string issuer_id;
  bool operator==(const Contract&) const = default;
};

inline Contract stock_contract(std::string symbol) {
  Contract contract;
  contract.symbol = std::move(symbol);
  contract.sec_type = "STK";
  contract.exchange = "SMART";
  contract.currency = "USD";
  return contract;
}

// An order: the argument of place_order and the order part of an open order.
// place_order sends the fields below and the gateway's defaults for all other
// order attributes.
struct Order {
  std::int32_t order_id = 0;
  std::int32_t client_id = 0;
  std::int64_t perm_id = 0;
  std::string action;  // BUY, SELL (SSHORT, SLONG in open orders)
  double total_quantity = 0.0;
  std::string order_type;  // "MKT", "LMT", ... as the gateway spells it
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;  // DAY, GTC, IOC, ...
  std::string oca_group;
  std::string account;  // empty: the login's default account
  std::string order_ref;
  bool outside_rth = false;
  bool transmit = true;
  std::int32_t parent_id = 0;
  std::string good_after_time;
  std::string good_till_date;
  bool operator==(const Order&) const = default;
};

// The order-state part of an open order.
struct OrderState {
  std::string status;  // PreSubmitted, Submitted, Filled, Cancelled, ...
  std::string warning_text;
  std::optional<double> commission;
  std::optional<double> min_commission;
  std::optional<double> max_commission;
  std::string commission_currency;
  bool operator==(const OrderState&) const = default;
};

// openOrder (message 5).
struct OpenOrder {
  Contract contract;
  Order order;
  OrderState state;
  bool operator==(const OpenOrder&) const = default;
};

// orderStatus (message 3).
struct OrderStatus {
  std::int32_t order_id = 0;
  std::string status;
  double filled = 0.0;
  double remaining = 0.0;
  double avg_fill_price = 0.0;
  std::int64_t perm_id = 0;
  std::int32_t parent_id = 0;
  double last_fill_price = 0.0;
  std::int32_t client_id = 0;
  std::string why_held;
  double mkt_cap_price = 0.0;
  bool operator==(const OrderStatus&) const = default;
};

// execDetails (message 11).
struct Execution {
  std::int32_t req_id = -1;  // -1 for a live fill
  std::int32_t order_id = 0;
  Contract contract;
  std::string exec_id;
  std::string time;  // as the gateway writes it; formats vary between builds
  std::string account;
  std::string exchange;  // execution venue
  std::string side;      // BOT / SLD
  double shares = 0.0;
  double price = 0.0;
  std::int64_t perm_id = 0;
  std::int32_t client_id = 0;
  std::int32_t liquidation = 0;
  double cum_qty = 0.0;
  double avg_price = 0.0;
  std::string order_ref;
  std::string ev_rule;
  std::optional<double> ev_multiplier;
  std::string model_code;
  std::int32_t last_liquidity = 0;
  bool pending_price_revision = false;  // server version 178 only
  bool operator==(const Execution&) const = default;
};

// commissionReport (message 59), joined to its execution by exec_id.
struct CommissionReport {
  std::string exec_id;
  double commission = 0.0;
  std::string currency;
  std::optional<double> realized_pnl;
  std::optional<double> yield;
  std::int32_t yield_redemption_date = 0;
  bool operator==(const CommissionReport&) const = default;
};

// pnl (message 94). Figures the gateway does not know yet are unset.
struct Pnl {
  std::optional<double> daily_pnl;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;
  bool operator==(const Pnl&) const = default;
};

// accountSummary (message 63).
struct AccountSummaryRow {
  std::string account;
  std::string tag;
  std::string value;  // numeric text for money tags, plain text for others
  std::string currency;
  bool operator==(const AccountSummaryRow&) const = default;
};

// accountSummaryEnd (message 64): the first complete set of rows has arrived.
struct AccountSummaryEnd {
  bool operator==(const AccountSummaryEnd&) const = default;
};

// position (message 61).
struct PositionRow {
  std::string account;
  Contract contract;
  double position = 0.0;
  double avg_cost = 0.0;
  bool operator==(const PositionRow&) const = default;
};

// positionEnd (message 62).
struct PositionEnd {
  bool operator==(const PositionEnd&) const = default;
};

// openOrderEnd (message 53).
struct OpenOrderEnd {
  bool operator==(const OpenOrderEnd&) const = default;
};

// contractDetails (message 10).
struct ContractDetails {
  Contract contract;
  std::string market_name;
  double min_tick = 0.0;
  std::string order_types;
  std::string valid_exchanges;
  std::int32_t price_magnifier = 0;
  std::int32_t under_con_id = 0;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  // The trading-hours field split at every ';' (no entries when it is empty),
  // e.g. {"20240115:0400-20240115:2000", "20240116:CLOSED"}.
  std::vector<std::string> trading_hours;
  std::string liquid_hours;
  std::string ev_rule;
  std::optional<double> ev_multiplier;
  std::vector<std::pair<std::string, std::string>> sec_id_list;
  std::int32_t agg_group = 0;
  std::string under_symbol;
  std::string under_sec_type;
  std::string market_rule_ids;
  std::string real_expiration_date;
  std::string stock_type;
  std::optional<double> min_size;                  // server version 164 and later
  std::optional<double> size_increment;            // server version 164 and later
  std::optional<double> suggested_size_increment;  // server version 164 and later
  bool operator==(const ContractDetails&) const = default;
};

// One element of symbolSamples (message 79). contract carries con_id, symbol,
// sec_type, primary_exchange, currency and, from server version 176 on,
// description and issuer_id.
struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
  bool operator==(const ContractDescription&) const = default;
};

// An error message (message 4) from the gateway that does not end a request:
// farm-status notices (id -1), warnings, and everything said about an order
// (rejections, cancel confirmations, "order not found").
struct Notice {
  std::int32_t id = -1;  // order id, request id, or -1
  std::int32_t code = 0;
  std::string text;
  std::string advanced_order_reject_json;  // server version 166 and later
  bool operator==(const Notice&) const = default;
};

}  // namespace vexmoril::ibkr::tws
