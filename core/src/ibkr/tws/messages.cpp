#include "ibkr/tws/messages.h"

#include <charconv>

#include "ibkr/tws/versions.h"
#include "ibkr/tws/wire.h"

namespace vexmoril::ibkr::tws {

namespace {

// A count read from the frame; it can never ask for more fields than remain,
// which keeps a corrupt count from driving a long loop or a huge allocation.
// Divided, not multiplied: a product of a hostile count could wrap around.
std::size_t read_count(FieldReader& r, std::size_t fields_per_item, std::size_t total) {
  std::size_t at = r.position();
  std::int64_t count = r.int64();
  std::size_t remaining = total - r.position();
  if (count < 0 || (fields_per_item > 0 && static_cast<std::uint64_t>(count) > remaining / fields_per_item)) {
    throw FieldError("field " + std::to_string(at + 1) + " holds an impossible count " + std::to_string(count));
  }
  return static_cast<std::size_t>(count);
}

// The small messages that open with a version field the client ignores.
std::int32_t decode_versioned_int32(FieldReader& r) {
  r.skip();  // version
  return r.int32();
}

std::string decode_versioned_text(FieldReader& r) {
  r.skip();  // version
  return r.text();
}

ErrorMsg decode_error(FieldReader& r, std::int32_t sv) {
  ErrorMsg m;
  m.id = decode_versioned_int32(r);
  m.code = r.int32();
  m.text = r.text();
  if (sv >= version::kAdvancedOrderReject && !r.at_end()) m.advanced_order_reject_json = r.text();
  return m;
}

AccountSummaryMsg decode_account_summary(FieldReader& r) {
  AccountSummaryMsg m;
  m.req_id = decode_versioned_int32(r);
  m.row.account = r.text();
  m.row.tag = r.text();
  m.row.value = r.text();
  m.row.currency = r.text();
  return m;
}

// The contract fields that position, openOrder and execDetails carry in
// the same order: conId up to localSymbol, then tradingClass where the
// message has it.
void read_contract(FieldReader& r, Contract& c, bool with_trading_class = true) {
  c.con_id = r.int32();
  c.symbol = r.text();
  c.sec_type = r.text();
  c.last_trade_date_or_contract_month = r.text();
  c.strike = r.dbl();
  c.right = r.text();
  c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.local_symbol = r.text();
  if (with_trading_class) c.trading_class = r.text();
}

PositionMsg decode_position(FieldReader& r) {
  PositionMsg m;
  std::int64_t message_version = r.int64();
  m.row.account = r.text();
  read_contract(r, m.row.contract, message_version >= 2);
  m.row.position = r.decimal();
  if (message_version >= 3) m.row.avg_cost = r.dbl();
  return m;
}

// Walks every block of openOrder in order: the status sits after several
// variable-length blocks, so nothing may be skipped by guesswork.
OpenOrderMsg decode_open_order(FieldReader& r, std::int32_t sv, std::size_t total) {
  OpenOrderMsg m;
  Contract& c = m.order.contract;
  Order& o = m.order.order;
  OrderState& s = m.order.state;

  // Order id, contract and main order fields, up to the FA fields.
  o.order_id = r.int32();
  read_contract(r, c);
  o.action = r.text();
  o.total_quantity = r.decimal();
  o.order_type = r.text();
  o.lmt_price = r.optional_dbl();
  o.aux_price = r.optional_dbl();
  o.tif = r.text();
  o.oca_group = r.text();
  o.account = r.text();
  r.skip();  // openClose
  r.skip();  // origin
  o.order_ref = r.text();
  o.client_id = r.int32();
  o.perm_id = r.int64();
  o.outside_rth = r.boolean();
  r.skip(2);  // hidden, discretionaryAmt
  o.good_after_time = r.text();
  r.skip(4);  // sharesAllocation, faGroup, faMethod, faPercentage
  if (sv < version::kFaProfileRemoved) r.skip();  // faProfile

  // Model code up to the delta-neutral order type.
  r.skip();  // modelCode
  o.good_till_date = r.text();
  r.skip(21);  // rule80A .. eTradeOnly, firmQuoteOnly, nbboPriceCap
  o.parent_id = r.int32();
  r.skip(3);  // triggerMethod, volatility, volatilityType
  std::string delta_neutral_order_type = r.text();
  r.skip();  // deltaNeutralAuxPrice

  // Delta-neutral settings: present for any non-empty type, "None" included.
  if (!delta_neutral_order_type.empty()) r.skip(8);
  // continuousUpdate .. comboLegsDescription.
  r.skip(7);
  // Combo legs, order combo leg prices, smart combo routing params.
  r.skip(8 * read_count(r, 8, total));
  r.skip(read_count(r, 1, total));
  r.skip(2 * read_count(r, 2, total));
  // Scale fields, and their details when the price increment is set.
  r.skip(2);
  std::optional<double> scale_price_increment = r.optional_dbl();
  if (scale_price_increment && *scale_price_increment > 0) r.skip(7);
  // Hedge type and its param.
  if (!r.text().empty()) r.skip();  // hedgeParam
  // optOutSmartRouting .. notHeld, and the delta-neutral contract when present.
  r.skip(4);
  if (r.boolean()) r.skip(3);
  // Algo strategy and its params.
  if (!r.text().empty()) r.skip(2 * read_count(r, 2, total));
  // Order state: status, what-if margins, commissions, warning.
  r.skip(2);  // solicited, whatIf
  s.status = r.text();
  r.skip(9);  // margin figures before / change / after
  s.commission = r.optional_dbl();
  s.min_commission = r.optional_dbl();
  s.max_commission = r.optional_dbl();
  s.commission_currency = r.text();
  s.warning_text = r.text();
  r.skip(2);  // randomizeSize, randomizePrice
  // Peg-to-benchmark fields.
  if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") r.skip(5);
  // Conditions: they have no length, so an unknown type ends decoding.
  std::size_t conditions = read_count(r, 2, total);
  for (std::size_t i = 0; i < conditions; ++i) {
    std::int64_t type = r.int64();
    r.skip();  // conjunction
    switch (type) {
      case 1: r.skip(5); break;  // price
      case 3: r.skip(2); break;  // time
      case 4: r.skip(2); break;  // margin
      case 5: r.skip(3); break;  // execution
      case 6: r.skip(4); break;  // volume
      case 7: r.skip(4); break;  // percent change
      default: throw FieldError("unknown order condition type " + std::to_string(type));
    }
  }
  if (conditions > 0) r.skip(2);  // conditionsIgnoreRth, conditionsCancelOrder
  // Adjusted-order fields; soft-dollar tier .. usePriceMgmtAlgo.
  r.skip(8);
  r.skip(8);
  // The fields later server versions added.
  if (sv >= version::kDuration) r.skip();
  if (sv >= version::kPostToAts) r.skip();
  if (sv >= version::kAutoCancelParent) r.skip();
  if (sv >= version::kPegBestPegMid) r.skip(5);  // minTradeQty .. midOffsetAtHalf
  return m;
}

OrderStatusMsg decode_order_status(FieldReader& r) {
  OrderStatusMsg m;
  OrderStatus& s = m.status;
  s.order_id = r.int32();
  s.status = r.text();
  s.filled = r.decimal();
  s.remaining = r.decimal();
  s.avg_fill_price = r.dbl();
  s.perm_id = r.int64();
  s.parent_id = r.int32();
  s.last_fill_price = r.dbl();
  s.client_id = r.int32();
  s.why_held = r.text();
  s.mkt_cap_price = r.dbl();
  return m;
}

ExecDetailsMsg decode_exec_details(FieldReader& r, std::int32_t sv) {
  ExecDetailsMsg m;
  Execution& e = m.execution;
  e.req_id = r.int32();
  e.order_id = r.int32();
  read_contract(r, e.contract);
  e.exec_id = r.text();
  e.time = r.text();
  e.account = r.text();
  e.exchange = r.text();
  e.side = r.text();
  e.shares = r.decimal();
  e.price = r.dbl();
  e.perm_id = r.int64();
  e.client_id = r.int32();
  e.liquidation = r.int32();
  e.cum_qty = r.decimal();
  e.avg_price = r.dbl();
  e.order_ref = r.text();
  e.ev_rule = r.text();
  e.ev_multiplier = r.optional_dbl();
  e.model_code = r.text();
  e.last_liquidity = r.int32();
  if (sv >= version::kPendingPriceRevision) e.pending_price_revision = r.boolean();
  return m;
}

CommissionReportMsg decode_commission_report(FieldReader& r) {
  CommissionReportMsg m;
  CommissionReport& c = m.report;
  c.exec_id = decode_versioned_text(r);
  c.commission = r.dbl();
  c.currency = r.text();
  c.realized_pnl = r.optional_dbl();
  c.yield = r.optional_dbl();
  c.yield_redemption_date = r.int32();
  return m;
}

SymbolSamplesMsg decode_symbol_samples(FieldReader& r, std::int32_t sv, std::size_t total) {
  SymbolSamplesMsg m;
  m.req_id = r.int32();
  std::size_t count = read_count(r, 6, total);
  m.descriptions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ContractDescription d;
    d.contract.con_id = r.int32();
    d.contract.symbol = r.text();
    d.contract.sec_type = r.text();
    d.contract.primary_exchange = r.text();
    d.contract.currency = r.text();
    std::size_t derivatives = read_count(r, 1, total);
    d.derivative_sec_types.reserve(derivatives);
    for (std::size_t k = 0; k < derivatives; ++k) d.derivative_sec_types.push_back(r.text());
    if (sv >= version::kBondIssuerId) {
      d.contract.description = r.text();
      d.contract.issuer_id = r.text();
    }
    m.descriptions.push_back(std::move(d));
  }
  return m;
}

std::vector<std::string> split_trading_hours(const std::string& text) {
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  std::size_t start = 0;
  while (true) {
    std::size_t semicolon = text.find(';', start);
    entries.push_back(text.substr(start, semicolon - start));
    if (semicolon == std::string::npos) break;
    start = semicolon + 1;
  }
  return entries;
}

ContractDetailsMsg decode_contract_details(FieldReader& r, std::int32_t sv, std::size_t total) {
  ContractDetailsMsg m;
  if (sv < version::kSizeRules) r.skip();  // version
  m.req_id = r.int32();
  ContractDetails& d = m.details;
  Contract& c = d.contract;
  c.symbol = r.text();
  c.sec_type = r.text();
  // "date time" or "date-time": the contract keeps the date part.
  std::string last_trade = r.text();
  std::size_t cut = last_trade.find('-');
  if (cut == std::string::npos) cut = last_trade.find_first_of(" \t");
  c.last_trade_date_or_contract_month = last_trade.substr(0, cut);
  c.strike = r.dbl();
  c.right = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.local_symbol = r.text();
  d.market_name = r.text();
  c.trading_class = r.text();
  c.con_id = r.int32();
  d.min_tick = r.dbl();
  if (sv < version::kSizeRules) r.skip();  // mdSizeMultiplier
  c.multiplier = r.text();
  d.order_types = r.text();
  d.valid_exchanges = r.text();
  d.price_magnifier = r.int32();
  d.under_con_id = r.int32();
  d.long_name = r.text();
  c.primary_exchange = r.text();
  d.contract_month = r.text();
  d.industry = r.text();
  d.category = r.text();
  d.subcategory = r.text();
  d.time_zone_id = r.text();
  d.trading_hours = split_trading_hours(r.text());
  d.liquid_hours = r.text();
  d.ev_rule = r.text();
  d.ev_multiplier = r.optional_dbl();
  std::size_t ids = read_count(r, 2, total);
  d.sec_id_list.reserve(ids);
  for (std::size_t i = 0; i < ids; ++i) {
    std::string tag = r.text();
    std::string value = r.text();
    d.sec_id_list.emplace_back(std::move(tag), std::move(value));
  }
  d.agg_group = r.int32();
  d.under_symbol = r.text();
  d.under_sec_type = r.text();
  d.market_rule_ids = r.text();
  d.real_expiration_date = r.text();
  d.stock_type = r.text();
  if (sv == version::kFractionalSizes) r.skip();  // sizeMinTick
  if (sv >= version::kSizeRules) {
    d.min_size = r.optional_decimal();
    d.size_increment = r.optional_decimal();
    d.suggested_size_increment = r.optional_decimal();
  }
  return m;
}

PnlMsg decode_pnl(FieldReader& r) {
  PnlMsg m;
  m.req_id = r.int32();
  m.pnl.daily_pnl = r.optional_dbl();
  // Always sent in the supported range; a shorter frame leaves them unset.
  if (!r.at_end()) m.pnl.unrealized_pnl = r.optional_dbl();
  if (!r.at_end()) m.pnl.realized_pnl = r.optional_dbl();
  return m;
}

Incoming decode_known(std::int32_t msg_id, FieldReader& r, std::int32_t sv, std::size_t total) {
  switch (msg_id) {
    case in::kNextValidId: return NextValidIdMsg{decode_versioned_int32(r)};
    case in::kManagedAccounts: return ManagedAccountsMsg{decode_versioned_text(r)};
    case in::kError: return decode_error(r, sv);
    case in::kAccountSummary: return decode_account_summary(r);
    case in::kAccountSummaryEnd: return AccountSummaryEndMsg{decode_versioned_int32(r)};
    case in::kPosition: return decode_position(r);
    case in::kPositionEnd: return PositionEndMsg{};
    case in::kOpenOrder: return decode_open_order(r, sv, total);
    case in::kOrderStatus: return decode_order_status(r);
    case in::kOpenOrderEnd: return OpenOrderEndMsg{};
    case in::kExecDetails: return decode_exec_details(r, sv);
    case in::kExecDetailsEnd: return ExecDetailsEndMsg{decode_versioned_int32(r)};
    case in::kCommissionReport: return decode_commission_report(r);
    case in::kSymbolSamples: return decode_symbol_samples(r, sv, total);
    case in::kContractDetails: return decode_contract_details(r, sv, total);
    case in::kContractDetailsEnd: return ContractDetailsEndMsg{decode_versioned_int32(r)};
    case in::kPnl: return decode_pnl(r);
    case in::kCurrentTime: {
      r.skip();  // version
      return CurrentTimeMsg{r.int64()};
    }
    default: return UnknownMsg{msg_id};
  }
}

// Where the request id sits (0-based), for reporting a malformed reply to the
// request it belongs to.
std::optional<std::size_t> req_id_index(std::int32_t msg_id, std::int32_t sv) {
  switch (msg_id) {
    case in::kError:
    case in::kAccountSummary:
    case in::kAccountSummaryEnd:
    case in::kContractDetailsEnd:
    case in::kExecDetailsEnd:
      return 2;
    case in::kContractDetails: return sv < version::kSizeRules ? 2 : 1;
    case in::kSymbolSamples:
    case in::kPnl:
    case in::kExecDetails:
      return 1;
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<Incoming, MalformedMsg> decode_message(std::span<const std::string_view> fields,
                                                     std::int32_t server_version) {
  FieldReader reader(fields);
  std::int32_t msg_id = 0;
  try {
    msg_id = reader.int32();
  } catch (const std::exception& e) {
    return std::unexpected(MalformedMsg{0, std::nullopt, std::string("bad message id: ") + e.what()});
  }
  try {
    return decode_known(msg_id, reader, server_version, fields.size());
  } catch (const std::exception& e) {
    // Not only FieldError: whatever a frame makes the decoder throw (an
    // allocation it cannot have, above all) fails that frame alone.
    MalformedMsg bad{msg_id, std::nullopt, e.what()};
    if (auto index = req_id_index(msg_id, server_version); index && *index < fields.size()) {
      std::int32_t id = 0;
      std::string_view text = fields[*index];
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) bad.req_id = id;
    }
    return std::unexpected(std::move(bad));
  }
}

}  // namespace vexmoril::ibkr::tws
