/*
 * Applies each broker event to one AccountState, with std::visit choosing the apply overload for
 * the event's type. When the current account changes, positions and orders are cleared and metrics
 * are restored from a per-account cache that metrics events fill. Orders and positions that arrive
 * before any account is current are buffered per account id; the next Accounts event takes over
 * the current account's buffers and drops the rest. An event with an empty account id, or one that
 * arrives while no account is current, counts as matching the current account.
 */
#include "account_state.h"

#include <type_traits>
#include <utility>

#include "debug.h"

namespace vexmoril {

namespace {

// Positions without a symbol take it from the instrument whose id matches
// their position key's instrument id.
void fill_position_symbols(const AccountState& state, std::vector<Position>& positions) {
  // The first instrument whose id matches supplies the symbol. A position whose instrument is not
  // stored yet keeps no symbol, because the Instruments handler never goes back over stored
  // positions.
  for (Position& position : positions) {
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
    const std::string& instrument_id = *position.positionKey->instrumentId;
    for (const Instrument& instrument : state.instruments) {
      if (instrument.id && *instrument.id == instrument_id) {
        position.symbol = instrument.symbol;
        break;
      }
    }
  }
}

std::optional<AccountMetrics> cached_metrics(const AccountState& state,
                                             const std::optional<std::string>& id) {
  // Returns a copy of the cached metrics. A missing id or a missing cache entry gives nullopt,
  // which clears state.metrics in the callers.
  if (!id) return std::nullopt;
  const auto it = state.metrics_cache.find(*id);
  if (it == state.metrics_cache.end()) return std::nullopt;
  return it->second;
}

void apply(AccountState& state, event::Accounts&& e) {
  const std::optional<std::string> old_id = current_account_id(state);
  std::optional<std::string> new_id;
  if (e.current) new_id = e.current->id;
  debug_println("[state] ACCOUNTS: old_current={} new_current={} available={}", debug_repr(old_id),
                debug_repr(new_id), e.available.size());

  // Only a real change of id clears positions and orders. For example, "A" to "A" keeps them,
  // while "A" to no current account clears them and sets metrics to nullopt.
  if (old_id != new_id) {
    state.metrics = cached_metrics(state, new_id);
    state.positions.clear();
    state.orders.clear();
    debug_println("[state] Account changed \u2014 metrics_cached={}", state.metrics.has_value());
  }

  state.current_account = std::move(e.current);
  state.accounts = std::move(e.available);

  if (state.current_account) {
    const std::string& id = state.current_account->id;
    // extract takes the node out of the map, so moving its list leaves no moved-from entry behind.
    // The buffered list replaces whatever positions are still held.
    if (auto node = state.buffered_positions.extract(id)) {
      std::vector<Position> positions = std::move(node.mapped());
      fill_position_symbols(state, positions);
      debug_println("[state] Applying {} buffered positions for account {}", positions.size(), id);
      state.positions = std::move(positions);
    }
    if (auto node = state.buffered_orders.extract(id)) {
      debug_println("[state] Applying {} buffered orders for account {}", node.mapped().size(), id);
      state.orders = std::move(node.mapped());
    }
  }
  // Buffers for other accounts are lost here even when no account is current. For example, orders
  // buffered for "B" are gone once an Accounts event names "A", or names none.
  state.buffered_positions.clear();
  state.buffered_orders.clear();
}

void apply(AccountState& state, event::AccountSwitched&& e) {
  const std::optional<std::string> old_id = current_account_id(state);
  debug_println("[state] ACCOUNT_SWITCHED: old={} new={}", debug_repr(old_id), e.account_id);
  const Account* found = nullptr;
  for (const Account& account : state.accounts) {
    if (account.id == e.account_id) {
      found = &account;
      break;
    }
  }
  // Only an id from the last Accounts list can be switched to; an unknown id leaves the state
  // untouched.
  if (!found) {
    debug_println("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id);
    return;
  }
  // Switching to the account that is already current keeps positions and orders. Metrics are still
  // reloaded from the cache, so they become nullopt if nothing was cached for that id.
  const bool same = old_id && *old_id == e.account_id;
  state.current_account = *found;
  state.metrics = cached_metrics(state, e.account_id);
  if (!same) {
    state.positions.clear();
    state.orders.clear();
  }
  debug_println("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
                state.metrics.has_value());
}

void apply(AccountState& state, event::AccountMetrics&& e) {
  const bool matches = matches_current_account(state, e.account_id);
  debug_println("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
                debug_repr(e.account_id), debug_repr(current_account_id(state)), matches);
  // Metrics are cached for any non-empty id, including accounts that are not current, so a later
  // switch can restore them. An empty id is applied when it matches but is never cached.
  if (!e.account_id.empty()) state.metrics_cache.insert_or_assign(e.account_id, e.metrics);
  if (matches) {
    debug_println("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                  debug_repr(e.metrics.equity), debug_repr(e.metrics.stockBuyingPower),
                  debug_repr(e.metrics.openPl), debug_repr(e.metrics.dayClosedPl));
    state.metrics = std::move(e.metrics);
  }
}

void apply(AccountState& state, event::Orders&& e) {
  // With no current account, a non-empty id is buffered, and the last list for an id wins. An
  // empty id falls through to matches_current_account, which is true here, so its list goes
  // straight into state.orders.
  if (!state.current_account && !e.account_id.empty()) {
    state.buffered_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
  } else if (matches_current_account(state, e.account_id)) {
    state.orders = std::move(e.orders);
  }
}

void apply(AccountState& state, event::Positions&& e) {
  if (!state.current_account && !e.account_id.empty()) {
    state.buffered_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
  } else if (matches_current_account(state, e.account_id)) {
    fill_position_symbols(state, e.positions);
    state.positions = std::move(e.positions);
  }
}

void apply(AccountState& state, event::Instruments&& e) {
  for (Instrument& instrument : e.instruments) {
    debug_println("[state] INSTRUMENT sym={} additionalFields={}", debug_repr(instrument.symbol),
                  debug_repr(instrument.additionalFields));
    bool replaced = false;
    // Instruments are keyed by symbol. A match replaces the whole stored record; otherwise the
    // instrument is appended.
    for (Instrument& stored : state.instruments) {
      if (stored.symbol == instrument.symbol) {
        stored = std::move(instrument);
        replaced = true;
        break;
      }
    }
    if (!replaced) state.instruments.push_back(std::move(instrument));
  }
}

void apply(AccountState& state, event::PriceUpdate&& e) {
  const PriceUpdate& u = e.update;
  debug_println("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", u.symbol, debug_repr(u.bid),
                debug_repr(u.ask), debug_repr(u.last));
  // try_emplace creates an empty quote on the first update for a symbol. Fields are only
  // overwritten when present, so a bid-only update keeps the earlier ask, last and time.
  auto [it, inserted] = state.quotes.try_emplace(u.symbol);
  Quote& quote = it->second;
  if (inserted) quote.symbol = u.symbol;
  if (u.bid) quote.bid = u.bid;
  if (u.ask) quote.ask = u.ask;
  if (u.last) quote.last = u.last;
  if (u.time) quote.time = u.time;
}

void apply(AccountState& state, event::ShortLocateDestinations&& e) {
  debug_println("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_repr(e.destinations));
  state.short_locate_destinations = std::move(e.destinations);
}

void apply(AccountState& state, event::ShortLocateUpdate&& e) {
  const ShortLocateRequest& r = e.request;
  debug_println("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                to_string(r.status));
  // A request with a known id is replaced in place, which keeps the list's order; a new id is
  // appended.
  for (ShortLocateRequest& stored : state.short_locate_requests) {
    if (stored.id == r.id) {
      stored = std::move(e.request);
      return;
    }
  }
  state.short_locate_requests.push_back(std::move(e.request));
}

void apply(AccountState& state, event::DefaultRoutes&& e) {
  debug_println("[state] DEFAULT_ROUTES: {}", debug_repr(e.routes));
  state.default_routes = std::move(e.routes);
}

void apply(AccountState& state, event::UserSettings&& e) {
  debug_println("[state] USER_SETTINGS: {} keys", e.settings.size());
  state.user_settings = std::move(e.settings);
}

void apply(AccountState&, event::Tick&&) {}

}  // namespace

void apply_event(AccountState& state, BrokerEvent event) {
  std::visit([&](auto&& e) { apply(state, std::move(e)); }, std::move(event));
}

std::optional<std::string> current_account_id(const AccountState& state) {
  if (!state.current_account) return std::nullopt;
  return state.current_account->id;
}

bool user_has_stock_route(const AccountState& state) {
  if (!state.current_account) return false;
  // For example, account "A1" gives the key "DEFAULT_ORDER_ROUTE_A1 STOCK".
  const std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} {}", state.current_account->id, "STOCK");
  return state.user_settings.contains(key);
}

bool matches_current_account(const AccountState& state, std::string_view account_id) {
  // An empty id always matches, and with no current account every id matches.
  return account_id.empty() || !state.current_account || account_id == state.current_account->id;
}

}  // namespace vexmoril
