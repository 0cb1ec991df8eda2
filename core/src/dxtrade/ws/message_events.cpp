/*
 * Turns each decoded stream message into broker events, which are either collected into a vector
 * or applied straight to an AccountState. One visitor, for_each_event, states for every message
 * kind which events come out and in what order, and passes each one to a callback.
 * ws_message_to_events collects the events into a vector sized in advance by event_count.
 * apply_ws_events passes the events to apply_event, except for short-locate order lists, which go
 * to apply_short_locate_updates in one batch.
 */
#include "dxtrade/ws/message_events.h"

#include <type_traits>
#include <utility>

#include "base/utf8.h"
#include "domain/debug.h"
#include "domain/json_fields.h"

namespace vexmoril::dxtrade {

namespace {

// Combines several lambdas into one callable, so std::visit picks the lambda whose parameter
// matches the active alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Hands the events that `message` stands for, in order, to `emit`: one
// description of the conversion, whether the events are collected or applied
// at once.
template <class Emit>
void for_each_event(WsMessage&& message, Emit&& emit) {
  // std::visit does not compile unless every WsMessage alternative has a lambda here. A new
  // message kind therefore needs one here, and also an entry in event_count if it gives other than
  // one event.
  std::visit(
      Overloaded{
          [&](message::Accounts& m) {
            event::Accounts e;
            // The size of the accounts list is known, so the vector is sized exactly once before
            // the moves.
            e.available.reserve(m.available.size());
            for (DxTradeAccount& account : m.available) {
              e.available.push_back(account_from_wire(std::move(account)));
            }
            // Without a current account in the message, e.current stays empty.
            if (m.current) e.current = account_from_wire(std::move(*m.current));
            emit(std::move(e));
          },
          [&](message::AccountSwitched& m) {
            emit(event::AccountSwitched{std::move(m.account_id)});
          },
          [&](message::AccountMetrics& m) {
            emit(event::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
          },
          [&](message::Orders& m) {
            emit(event::Orders{std::move(m.account_id), std::move(m.orders)});
          },
          [&](message::Positions& m) {
            emit(event::Positions{std::move(m.account_id), std::move(m.positions)});
          },
          [&](message::Instruments& m) { emit(event::Instruments{std::move(m.instruments)}); },
          [&](message::Quote& m) {
            // Quote, Trade and Summary are each split into one PriceUpdate event per update. For
            // example, a quote carrying three updates gives three events, and an empty list gives
            // none.
            for (PriceUpdate& update : m.updates) emit(event::PriceUpdate{std::move(update)});
          },
          [&](message::Trade& m) {
            for (PriceUpdate& update : m.updates) emit(event::PriceUpdate{std::move(update)});
          },
          [&](message::Summary& m) {
            for (PriceUpdate& update : m.updates) emit(event::PriceUpdate{std::move(update)});
          },
          [&](message::ShortLocateDestinations& m) {
            emit(event::ShortLocateDestinations{std::move(m.destinations)});
          },
          [&](message::ShortLocateUpdate& m) {
            emit(event::ShortLocateUpdate{std::move(m.request)});
          },
          [&](message::ShortLocateOrders& m) {
            // Each request in the list becomes its own ShortLocateUpdate event, in list order.
            for (ShortLocateRequest& request : m.requests) {
              emit(event::ShortLocateUpdate{std::move(request)});
            }
          },
          [&](message::DefaultRoutes& m) { emit(event::DefaultRoutes{std::move(m.routes)}); },
          [&](message::UserSettings& m) { emit(event::UserSettings{std::move(m.settings)}); },
          [&](message::Other& m) {
            // Other gives no event. The body is compacted and truncated only when debug output is
            // on, so the formatting costs nothing otherwise.
            if (debug_enabled()) {
              debug_println("[ws] Unhandled message type={} body={}", m.type,
                            truncate_chars(json::compact_json(m.body), 200));
            }
          },
      },
      message);
}

// How many events `message` stands for, to reserve room for them.
std::size_t event_count(const WsMessage& message) {
  // Mirrors for_each_event: kinds that give several events count their lists, Other counts 0 and
  // every other kind counts 1. The count only sizes the reservation, so a mismatch costs
  // reallocations, not wrong results.
  if (const auto* m = std::get_if<message::Quote>(&message)) return m->updates.size();
  if (const auto* m = std::get_if<message::Trade>(&message)) return m->updates.size();
  if (const auto* m = std::get_if<message::Summary>(&message)) return m->updates.size();
  if (const auto* m = std::get_if<message::ShortLocateOrders>(&message)) return m->requests.size();
  return std::holds_alternative<message::Other>(message) ? 0 : 1;
}

}  // namespace

// The id may be any JSON value and is turned into text, which is empty when it cannot be read as
// text. accountCode becomes the account's name.
Account account_from_wire(DxTradeAccount account) {
  Account out;
  out.id = json_value_to_plain_string(account.id);
  out.name = std::move(account.accountCode);
  out.cash_type = std::move(account.cashType);
  out.trade_asset_types = std::move(account.tradeAssetTypes);
  out.currency = std::move(account.currency);
  out.paper = account.paperMoney;
  return out;
}

std::vector<BrokerEvent> price_updates_to_events(std::vector<PriceUpdate> updates) {
  std::vector<BrokerEvent> events;
  events.reserve(updates.size());
  for (PriceUpdate& update : updates) events.emplace_back(event::PriceUpdate{std::move(update)});
  return events;
}

std::vector<BrokerEvent> ws_message_to_events(WsMessage message) {
  std::vector<BrokerEvent> events;
  // The count is taken before the message is moved into for_each_event, which consumes it.
  events.reserve(event_count(message));
  for_each_event(std::move(message), [&](auto&& event) { events.emplace_back(std::move(event)); });
  return events;
}

void apply_ws_events(AccountState& state, WsMessage message) {
  // Short-locate order lists skip the one-event-per-request path and go to
  // apply_short_locate_updates as one batch.
  if (auto* m = std::get_if<message::ShortLocateOrders>(&message)) {
    apply_short_locate_updates(state, std::move(m->requests));
    return;
  }
  for_each_event(std::move(message), [&](auto&& event) { apply_event(state, std::move(event)); });
}

}  // namespace vexmoril::dxtrade
