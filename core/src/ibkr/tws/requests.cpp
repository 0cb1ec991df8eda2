/*
 * Encodes the client's outgoing requests as framed gateway messages. Each encoder writes its
 * fields in wire order with a FieldWriter, starting with the message id and, for most messages, a
 * message version, then returns frame()'s result, either the framed text or its error. Fields that
 * exist only from some server version are added when sv reaches the threshold from versions.h, so
 * callers must pass the version agreed in the handshake. The handshake is the one message built
 * without a FieldWriter.
 */
#include "ibkr/tws/requests.h"

#include <fmt/format.h>

#include "ibkr/tws/versions.h"
#include "ibkr/tws/wire.h"

namespace vexmoril::ibkr::tws {

namespace {

// A strike of 0 goes out as "0.0", the way the gateway's own clients write it.
std::string strike_text(double strike) { return strike == 0.0 ? "0.0" : format_price(strike); }

// For requests without arguments: the message id followed by message version 1, nothing else.
TwsResult<std::string> versioned(int msg_id) {
  return FieldWriter().integer(msg_id).integer(1).frame();
}

}  // namespace

std::string encode_handshake(std::int32_t min_version, std::int32_t max_version) {
  // The handshake is "API" plus a NUL byte, then the length of the range text, then the text; min
  // 100 and max 178 give "v100..178", 9 bytes, so encode_length(9).
  std::string range = fmt::format("v{}..{}", min_version, max_version);
  return std::string("API\0", 4) + encode_length(static_cast<std::uint32_t>(range.size())) + range;
}

TwsResult<std::string> encode_start_api(std::int32_t client_id) {
  // Message version 2, then the client id, then one field sent empty.
  return FieldWriter().integer(out::kStartApi).integer(2).integer(client_id).empty().frame();
}

TwsResult<std::string> encode_req_managed_accounts() { return versioned(out::kReqManagedAccts); }

TwsResult<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group,
                                                  std::string_view tags) {
  // Message version 1; group and tags go out as given.
  return FieldWriter().integer(out::kReqAccountSummary).integer(1).integer(req_id).text(group).text(tags).frame();
}

TwsResult<std::string> encode_cancel_account_summary(std::int32_t req_id) {
  return FieldWriter().integer(out::kCancelAccountSummary).integer(1).integer(req_id).frame();
}

TwsResult<std::string> encode_req_positions() { return versioned(out::kReqPositions); }
TwsResult<std::string> encode_cancel_positions() { return versioned(out::kCancelPositions); }
TwsResult<std::string> encode_req_all_open_orders() { return versioned(out::kReqAllOpenOrders); }

TwsResult<std::string> encode_place_order(std::int32_t sv, std::int32_t order_id, const Contract& c,
                                          const Order& o) {
  // No message version follows the id here: the order id comes second. The gateway reads fields by
  // position, so adding, dropping or reordering any write below shifts every later field.
  FieldWriter w;
  w.integer(out::kPlaceOrder).integer(order_id);
  // Contract.
  w.integer(c.con_id).text(c.symbol).text(c.sec_type).text(c.last_trade_date_or_contract_month);
  // The same contract layout as in encode_req_contract_details, but sec_id_type follows
  // trading_class directly, with no includeExpired in between.
  w.text(strike_text(c.strike)).text(c.right).text(c.multiplier).text(c.exchange);
  w.text(c.primary_exchange).text(c.currency).text(c.local_symbol).text(c.trading_class);
  w.text(c.sec_id_type).text(c.sec_id);
  // Main order fields.
  w.text(o.action).decimal(o.total_quantity).text(o.order_type);
  w.optional_price(o.lmt_price).optional_price(o.aux_price);
  w.text(o.tif).text(o.oca_group).text(o.account);
  // Each fixed value or empty field from here on sends the gateway's default for an order
  // attribute that Order does not carry.
  w.empty();      // openClose
  w.integer(0);   // origin: customer
  w.text(o.order_ref).boolean(o.transmit).integer(o.parent_id);
  w.boolean(false).boolean(false).integer(0).integer(0);  // blockOrder, sweepToFill, displaySize, triggerMethod
  w.boolean(o.outside_rth).boolean(false);                // outsideRth, hidden
  w.empty();      // sharesAllocation
  w.integer(0);   // discretionaryAmt
  w.text(o.good_after_time).text(o.good_till_date);
  w.empty().empty().empty();  // faGroup, faMethod, faPercentage
  // Below kFaProfileRemoved the faProfile slot must still be present, empty; from that version on
  // it is left out entirely.
  if (sv < version::kFaProfileRemoved) w.empty();  // faProfile
  w.empty();      // modelCode
  w.integer(0);   // shortSaleSlot
  w.empty();      // designatedLocation
  w.integer(-1);  // exemptCode
  w.integer(0);   // ocaType
  w.empty().empty();  // rule80A, settlingFirm
  w.boolean(false);   // allOrNone
  w.empty().empty();  // minQty, percentOffset
  w.boolean(false).boolean(false);  // eTradeOnly, firmQuoteOnly: anything else is rejected
  w.empty();          // nbboPriceCap
  w.integer(0);       // auctionStrategy
  w.empty().empty().empty().empty().empty();  // startingPrice, stockRefPrice, delta, stockRange*
  w.boolean(false);   // overridePercentageConstraints
  w.empty().empty();  // volatility, volatilityType
  w.empty().empty();  // deltaNeutralOrderType, deltaNeutralAuxPrice
  w.boolean(false);   // continuousUpdate
  w.empty();          // referencePriceType
  w.empty().empty();  // trailStopPrice, trailingPercent
  w.empty().empty().empty();  // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
  w.empty().empty().empty();  // scaleTable, activeStartTime, activeStopTime
  w.empty();          // hedgeType
  w.boolean(false);   // optOutSmartRouting
  w.empty().empty();  // clearingAccount, clearingIntent
  w.boolean(false).boolean(false);  // notHeld, deltaNeutralContract present
  w.empty().empty();  // algoStrategy, algoId
  w.boolean(false);   // whatIf
  w.empty();          // orderMiscOptions
  w.boolean(false).boolean(false).boolean(false);  // solicited, randomizeSize, randomizePrice
  w.integer(0);       // conditions count
  w.empty();          // adjustedOrderType
  w.empty().empty().empty().empty().empty();  // triggerPrice .. adjustedTrailingAmount
  w.integer(0);       // adjustableTrailingUnit
  w.empty().empty().empty();  // extOperator, softDollarTier name, value
  w.empty();          // cashQty
  w.empty().empty().empty().empty();  // mifid2 fields
  w.boolean(false).boolean(false).boolean(false);  // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice
  w.empty();          // usePriceMgmtAlgo: let TWS decide
  // Every field from here on exists only from its server version; the checks must keep this order
  // so that each field lands in its slot.
  if (sv >= version::kDuration) w.empty();
  // postToAts: a concrete value is rejected for ordinary orders.
  if (sv >= version::kPostToAts) w.empty();
  if (sv >= version::kAutoCancelParent) w.boolean(false);
  if (sv >= version::kAdvancedOrderReject) w.empty();  // advancedErrorOverride
  if (sv >= version::kManualOrderTime) w.empty();
  return w.frame();
}

TwsResult<std::string> encode_cancel_order(std::int32_t sv, std::int32_t order_id,
                                           std::string_view manual_order_cancel_time) {
  FieldWriter w;
  // Message version 1; the manual cancel time is written only from kManualOrderTime on, and an
  // empty view goes out as an empty field.
  w.integer(out::kCancelOrder).integer(1).integer(order_id);
  if (sv >= version::kManualOrderTime) w.text(manual_order_cancel_time);
  return w.frame();
}

TwsResult<std::string> encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern) {
  // No message version field: the request id follows the message id.
  return FieldWriter().integer(out::kReqMatchingSymbols).integer(req_id).text(pattern).frame();
}

TwsResult<std::string> encode_req_contract_details(std::int32_t sv, std::int32_t req_id,
                                                   const Contract& c) {
  FieldWriter w;
  // Message version 8 after the id, then the contract fields up to trading_class.
  w.integer(out::kReqContractDetails).integer(8).integer(req_id);
  w.integer(c.con_id).text(c.symbol).text(c.sec_type).text(c.last_trade_date_or_contract_month);
  w.text(strike_text(c.strike)).text(c.right).text(c.multiplier).text(c.exchange);
  w.text(c.primary_exchange).text(c.currency).text(c.local_symbol).text(c.trading_class);
  // includeExpired sits between trading_class and the sec_id pair; false asks for live contracts
  // only.
  w.boolean(false);  // includeExpired
  w.text(c.sec_id_type).text(c.sec_id);
  // issuer_id is appended only from kBondIssuerId on; earlier servers do not expect the field.
  if (sv >= version::kBondIssuerId) w.text(c.issuer_id);
  return w.frame();
}

TwsResult<std::string> encode_req_pnl(std::int32_t req_id, std::string_view account,
                                      std::string_view model_code) {
  // No message version field: the request id follows the message id, then account and model code
  // as given.
  return FieldWriter().integer(out::kReqPnl).integer(req_id).text(account).text(model_code).frame();
}

TwsResult<std::string> encode_cancel_pnl(std::int32_t req_id) {
  return FieldWriter().integer(out::kCancelPnl).integer(req_id).frame();
}

}  // namespace vexmoril::ibkr::tws
