#include "domain/account_state.h"

#include <type_traits>
#include <utility>

#include "domain/debug.h"

namespace vexmoril {

namespace {

// Positions without a symbol take it from the first instrument whose id
// matches their position key's instrument id.
void fill_position_symbols(const AccountState& state, std::vector<Position>& positions) {
  // Lists of several hundred instruments arrive on the stream: index them once
  // per list instead of scanning them per position.
  std::unordered_map<std::string_view, const Instrument*> by_id;
  bool indexed = false;
  for (Position& position : positions) {
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
    if (!indexed) {
      by_id.reserve(state.instruments.size());
      for (const Instrument& instrument : state.instruments) {
        if (instrument.id) by_id.emplace(*instrument.id, &instrument);  // first one wins
      }
      indexed = true;
    }
    const auto it = by_id.find(*position.positionKey->instrumentId);
    if (it != by_id.end()) position.symbol = it->second->symbol;
  }
}

std::optional<AccountMetrics> cached_metrics(const AccountState& state,
                                             const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto it = state.metrics_cache.find(*id);
  if (it == state.metrics_cache.end()) return std::nullopt;
  return it->second;
}

void apply(AccountState& state, event::Accounts&& e) {
  const std::optional<std::string> old_id = current_account_id(state);
  std::optional<std::string> new_id;
  if (e.current) new_id = e.current->id;
  if (debug_enabled())
    eprintln("[state] ACCOUNTS: old_current={} new_current={} available={}", debug_repr(old_id),
             debug_repr(new_id), e.available.size());

  if (old_id != new_id) {
    state.metrics = cached_metrics(state, new_id);
    state.positions.clear();
    state.orders.clear();
    if (debug_enabled())
      eprintln("[state] Account changed \u2014 metrics_cached={}", state.metrics.has_value());
  }

  state.current_account = std::move(e.current);
  state.accounts = std::move(e.available);

  if (state.current_account) {
    const std::string& id = state.current_account->id;
    if (auto node = state.buffered_positions.extract(id)) {
      std::vector<Position> positions = std::move(node.mapped());
      fill_position_symbols(state, positions);
      if (debug_enabled())
        eprintln("[state] Applying {} buffered positions for account {}", positions.size(), id);
      state.positions = std::move(positions);
    }
    if (auto node = state.buffered_orders.extract(id)) {
      if (debug_enabled())
        eprintln("[state] Applying {} buffered orders for account {}", node.mapped().size(), id);
      state.orders = std::move(node.mapped());
    }
  }
  state.buffered_positions.clear();
  state.buffered_orders.clear();
}

void apply(AccountState& state, event::AccountSwitched&& e) {
  const std::optional<std::string> old_id = current_account_id(state);
  if (debug_enabled())
    eprintln("[state] ACCOUNT_SWITCHED: old={} new={}", debug_repr(old_id), e.account_id);
  const Account* found = nullptr;
  for (const Account& account : state.accounts) {
    if (account.id == e.account_id) {
      found = &account;
      break;
    }
  }
  if (!found) {
    if (debug_enabled())
      eprintln("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id);
    return;
  }
  const bool same = old_id && *old_id == e.account_id;
  state.current_account = *found;
  state.metrics = cached_metrics(state, e.account_id);
  if (!same) {
    state.positions.clear();
    state.orders.clear();
  }
  if (debug_enabled())
    eprintln("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
             state.metrics.has_value());
}

void apply(AccountState& state, event::AccountMetrics&& e) {
  const bool matches = matches_current_account(state, e.account_id);
  if (debug_enabled())
    eprintln("[state] ACCOUNT_METRICS accountId={} current={} matches={}", debug_repr(e.account_id),
             debug_repr(current_account_id(state)), matches);
  if (!e.account_id.empty()) state.metrics_cache.insert_or_assign(e.account_id, e.metrics);
  if (matches) {
    if (debug_enabled())
      eprintln("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
               debug_repr(e.metrics.equity), debug_repr(e.metrics.stockBuyingPower),
               debug_repr(e.metrics.openPl), debug_repr(e.metrics.dayClosedPl));
    state.metrics = std::move(e.metrics);
  }
}

void apply(AccountState& state, event::Orders&& e) {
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
  std::vector<Instrument>& stored = state.instruments;
  // Where each symbol stands (first occurrence); absent symbols count as equal.
  // Views point into the stored instruments, which never move while it is used:
  // the capacity is reserved up front and a replaced entry is re-keyed.
  stored.reserve(stored.size() + e.instruments.size());
  std::unordered_map<std::string_view, std::size_t> by_symbol;
  std::optional<std::size_t> without_symbol;
  by_symbol.reserve(stored.capacity());
  const auto remember = [&](std::size_t index) {
    if (stored[index].symbol)
      by_symbol.emplace(*stored[index].symbol, index);
    else if (!without_symbol)
      without_symbol = index;
  };
  for (std::size_t i = 0; i < stored.size(); ++i) remember(i);

  for (Instrument& instrument : e.instruments) {
    if (debug_enabled())
      eprintln("[state] INSTRUMENT sym={} additionalFields={}", debug_repr(instrument.symbol),
               debug_repr(instrument.additionalFields));
    std::optional<std::size_t> slot = without_symbol;
    decltype(by_symbol)::iterator found = by_symbol.end();
    if (instrument.symbol) {
      found = by_symbol.find(*instrument.symbol);
      slot = found == by_symbol.end() ? std::nullopt : std::optional(found->second);
    }
    if (!slot) {
      stored.push_back(std::move(instrument));
      remember(stored.size() - 1);
      continue;
    }
    stored[*slot] = std::move(instrument);
    if (found != by_symbol.end()) {
      auto node = by_symbol.extract(found);
      node.key() = *stored[*slot].symbol;
      by_symbol.insert(std::move(node));
    }
  }
}

void apply(AccountState& state, event::PriceUpdate&& e) {
  const PriceUpdate& u = e.update;
  if (debug_enabled())
    eprintln("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", u.symbol, debug_repr(u.bid),
             debug_repr(u.ask), debug_repr(u.last));
  auto [it, inserted] = state.quotes.try_emplace(u.symbol);
  Quote& quote = it->second;
  if (inserted) quote.symbol = u.symbol;
  if (u.bid) quote.bid = u.bid;
  if (u.ask) quote.ask = u.ask;
  if (u.last) quote.last = u.last;
  if (u.time) quote.time = u.time;
}

void apply(AccountState& state, event::ShortLocateDestinations&& e) {
  if (debug_enabled())
    eprintln("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_repr(e.destinations));
  state.short_locate_destinations = std::move(e.destinations);
}

void apply(AccountState& state, event::ShortLocateUpdate&& e) {
  const ShortLocateRequest& r = e.request;
  if (debug_enabled())
    eprintln("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
             to_string(r.status));
  for (ShortLocateRequest& stored : state.short_locate_requests) {
    if (stored.id == r.id) {
      stored = std::move(e.request);
      return;
    }
  }
  state.short_locate_requests.push_back(std::move(e.request));
}

void apply(AccountState& state, event::DefaultRoutes&& e) {
  if (debug_enabled()) eprintln("[state] DEFAULT_ROUTES: {}", debug_repr(e.routes));
  state.default_routes = std::move(e.routes);
}

void apply(AccountState& state, event::UserSettings&& e) {
  if (debug_enabled()) eprintln("[state] USER_SETTINGS: {} keys", e.settings.size());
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
  const std::string key =
      fmt::format("DEFAULT_ORDER_ROUTE_{} {}", state.current_account->id, "STOCK");
  return state.user_settings.contains(key);
}

bool matches_current_account(const AccountState& state, std::string_view account_id) {
  return account_id.empty() || !state.current_account || account_id == state.current_account->id;
}

}  // namespace vexmoril
