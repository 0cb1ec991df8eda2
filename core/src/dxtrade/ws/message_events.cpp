#include "dxtrade/ws/message_events.h"

#include <type_traits>
#include <utility>

#include "domain/debug.h"
#include "domain/json_fields.h"
#include "base/text.h"

namespace vexmoril::dxtrade {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::vector<BrokerEvent> one(BrokerEvent event) {
  std::vector<BrokerEvent> events;
  events.push_back(std::move(event));
  return events;
}

}  // namespace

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
  return std::visit(
      Overloaded{
          [](message::Accounts& m) {
            event::Accounts e;
            e.available.reserve(m.available.size());
            for (DxTradeAccount& account : m.available) {
              e.available.push_back(account_from_wire(std::move(account)));
            }
            if (m.current) e.current = account_from_wire(std::move(*m.current));
            return one(std::move(e));
          },
          [](message::AccountSwitched& m) {
            return one(event::AccountSwitched{std::move(m.account_id)});
          },
          [](message::AccountMetrics& m) {
            return one(event::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
          },
          [](message::Orders& m) {
            return one(event::Orders{std::move(m.account_id), std::move(m.orders)});
          },
          [](message::Positions& m) {
            return one(event::Positions{std::move(m.account_id), std::move(m.positions)});
          },
          [](message::Instruments& m) { return one(event::Instruments{std::move(m.instruments)}); },
          [](message::Quote& m) { return price_updates_to_events(std::move(m.updates)); },
          [](message::Trade& m) { return price_updates_to_events(std::move(m.updates)); },
          [](message::Summary& m) { return price_updates_to_events(std::move(m.updates)); },
          [](message::ShortLocateDestinations& m) {
            return one(event::ShortLocateDestinations{std::move(m.destinations)});
          },
          [](message::ShortLocateUpdate& m) {
            return one(event::ShortLocateUpdate{std::move(m.request)});
          },
          [](message::ShortLocateOrders& m) {
            std::vector<BrokerEvent> events;
            events.reserve(m.requests.size());
            for (ShortLocateRequest& request : m.requests) {
              events.emplace_back(event::ShortLocateUpdate{std::move(request)});
            }
            return events;
          },
          [](message::DefaultRoutes& m) { return one(event::DefaultRoutes{std::move(m.routes)}); },
          [](message::UserSettings& m) {
            return one(event::UserSettings{std::move(m.settings)});
          },
          [](message::Other& m) {
            if (debug_enabled()) {
              debug_println("[ws] Unhandled message type={} body={}", m.type,
                            truncate_chars(json::compact_json(m.body), 200));
            }
            return std::vector<BrokerEvent>{};
          },
      },
      message);
}

void apply_ws_events(AccountState& state, WsMessage message) {
  for (BrokerEvent& event : ws_message_to_events(std::move(message))) {
    apply_event(state, std::move(event));
  }
}

}  // namespace vexmoril::dxtrade
