/*
 * Applies broker events to an AccountState, one overload per event kind, and the BrokerEvent
 * overload dispatches to them through std::visit. Account events reset positions and orders
 * whenever the current account changes, and restore that account's metrics from a per-account
 * cache. Positions and orders that arrive while no account is current are buffered by account id.
 * The next Accounts event applies the current account's share of them and drops the rest.
 * Instruments are merged by symbol. SymbolIndex and IdIndex keep instrument_index in step with the
 * stored list, so positions without a symbol can take one from the instrument whose id matches.
 */
#include "domain/account_state.h"

#include <cstdint>
#include <string>
#include <utility>

#include "domain/debug.h"

namespace vexmoril {

namespace {

// The lookup takes a string_view, which the transparent hash allows, so no std::string is built to
// search.
std::optional<std::uint32_t> find_in(const detail::FirstPositions& table, std::string_view key) {
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Adds the entry at `position` under `key` unless the key is there already.
void add_to(detail::FirstPositions& table, std::string_view key, std::uint32_t position) {
  // The first position wins. Later duplicates of a key stay unindexed, so lookups find the
  // earliest entry.
  if (table.find(key) == table.end()) table.emplace(std::string(key), position);
}

// The index by symbol, brought up to the stored list first. It covers the
// list entry by entry as apply_event adds them; a list of another length
// than it has seen was changed elsewhere, and both indexes start over.
class SymbolIndex {
 public:
  // The index counts as current only when it has seen as many entries as the list holds. Otherwise
  // by_symbol is rebuilt from scratch and ids_cover is zeroed too, so the next IdIndex rebuilds
  // by_id. Example: a list of 5 with symbols_cover 3 is cleared and re-added as 0 to 4.
  explicit SymbolIndex(AccountState& state)
      : stored_(state.instruments), index_(state.instrument_index), table_(index_.by_symbol) {
    if (index_.symbols_cover == stored_.size()) return;
    table_.clear();
    index_.without_symbol.reset();
    index_.symbols_cover = 0;
    index_.ids_cover = 0;
    for (std::size_t i = 0; i < stored_.size(); ++i) added(i);
  }

  // Where the instrument with this symbol stands; absent symbols count as equal.
  std::optional<std::uint32_t> find(const std::optional<std::string>& symbol) const {
    // Every instrument without a symbol shares this one slot, so apply_event replaces the first
    // such instrument rather than adding another.
    if (!symbol) return index_.without_symbol;
    return find_in(table_, *symbol);
  }

  // The stored entry at `index` was just appended.
  void added(std::size_t index) {
    const auto position = static_cast<std::uint32_t>(index);
    if (stored_[index].symbol) {
      add_to(table_, *stored_[index].symbol, position);
    } else if (!index_.without_symbol) {
      index_.without_symbol = position;
    }
    // Keeps symbols_cover equal to the list size after each append, so the constructor's check
    // holds on the next event.
    index_.symbols_cover = index + 1;
  }

 private:
  const std::vector<Instrument>& stored_;
  InstrumentIndex& index_;
  detail::FirstPositions& table_;
};

// The index by id, brought up to the stored list: only entries appended since
// its last use are added, unless an id changed in place.
class IdIndex {
 public:
  explicit IdIndex(AccountState& state)
      : stored_(state.instruments), index_(state.instrument_index), table_(index_.by_id) {
    // A cover larger than the list means the list shrank, and a cover of 0 also follows an id
    // replaced in place. Both cases rebuild the index. Example: a cover of 4 with 6 stored adds
    // only entries 4 and 5.
    if (index_.ids_cover > stored_.size()) index_.ids_cover = 0;
    if (index_.ids_cover == 0) table_.clear();
    for (std::size_t i = index_.ids_cover; i < stored_.size(); ++i) {
      if (stored_[i].id) add_to(table_, *stored_[i].id, static_cast<std::uint32_t>(i));
    }
    index_.ids_cover = stored_.size();
  }

  std::optional<std::uint32_t> find(std::string_view id) const { return find_in(table_, id); }

 private:
  const std::vector<Instrument>& stored_;
  InstrumentIndex& index_;
  detail::FirstPositions& table_;
};

// Positions without a symbol take it from the first instrument whose id
// matches their position key's instrument id.
void fill_position_symbols(AccountState& state, std::vector<Position>& positions) {
  // A list in which no position needs a symbol never brings the id index up to date.
  std::optional<IdIndex> by_id;  // brought up to date for the first position that needs it
  for (Position& position : positions) {
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
    if (!by_id) by_id.emplace(state);
    if (const auto i = by_id->find(*position.positionKey->instrumentId)) {
      // Copies the instrument's symbol, which may itself be absent.
      position.symbol = state.instruments[*i].symbol;
    }
  }
}

std::optional<AccountMetrics> cached_metrics(const AccountState& state,
                                             const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto it = state.metrics_cache.find(*id);
  if (it == state.metrics_cache.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void apply_event(AccountState& state, event::Accounts&& e) {
  // Read before current_account is overwritten, so the change can be detected.
  const std::optional<std::string> old_id = current_account_id(state);
  std::optional<std::string> new_id;
  if (e.current) new_id = e.current->id;
  if (debug_enabled())
    eprintln("[state] ACCOUNTS: old_current={} new_current={} available={}", debug_repr(old_id),
             debug_repr(new_id), e.available.size());

  // A new current id, including none, takes its cached metrics or none at all. The old account's
  // positions and orders no longer apply to it. An unchanged id keeps both.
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
    // extract removes the entry, so the vector moves out without a copy and is not applied twice.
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
  // Buffers for every other account are dropped here, and so is everything buffered when no
  // account is current after this event.
  state.buffered_positions.clear();
  state.buffered_orders.clear();
}

void apply_event(AccountState& state, event::AccountSwitched&& e) {
  const std::optional<std::string> old_id = current_account_id(state);
  if (debug_enabled())
    eprintln("[state] ACCOUNT_SWITCHED: old={} new={}", debug_repr(old_id), e.account_id);
  // An id that is not in the known accounts leaves the whole state unchanged.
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
  // Switching to the account that is already current keeps positions and orders, but the metrics
  // are still reloaded from the cache, and they become empty if nothing is cached.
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

void apply_event(AccountState& state, event::AccountMetrics&& e) {
  // An empty id matches any current account but is never cached.
  const bool matches = matches_current_account(state, e.account_id);
  if (debug_enabled())
    eprintln("[state] ACCOUNT_METRICS accountId={} current={} matches={}", debug_repr(e.account_id),
             debug_repr(current_account_id(state)), matches);
  // Metrics of accounts that are not current are cached as well, so a later switch to them
  // restores them at once.
  if (!e.account_id.empty()) state.metrics_cache.insert_or_assign(e.account_id, e.metrics);
  if (matches) {
    if (debug_enabled())
      eprintln("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
               debug_repr(e.metrics.equity), debug_repr(e.metrics.stockBuyingPower),
               debug_repr(e.metrics.openPl), debug_repr(e.metrics.dayClosedPl));
    state.metrics = std::move(e.metrics);
  }
}

void apply_event(AccountState& state, event::Orders&& e) {
  // Buffering needs a non-empty id. With no current account and an empty id,
  // matches_current_account is true, so the list is applied directly. A newer list for the same
  // account replaces the buffered one.
  if (!state.current_account && !e.account_id.empty()) {
    state.buffered_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
  } else if (matches_current_account(state, e.account_id)) {
    state.orders = std::move(e.orders);
  }
}

void apply_event(AccountState& state, event::Positions&& e) {
  if (!state.current_account && !e.account_id.empty()) {
    state.buffered_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
  } else if (matches_current_account(state, e.account_id)) {
    fill_position_symbols(state, e.positions);
    state.positions = std::move(e.positions);
  }
}

void apply_event(AccountState& state, event::Instruments&& e) {
  std::vector<Instrument>& stored = state.instruments;
  // Constructing the index brings it up to the stored list before any lookup.
  SymbolIndex by_symbol(state);
  for (Instrument& instrument : e.instruments) {
    if (debug_enabled())
      eprintln("[state] INSTRUMENT sym={} additionalFields={}", debug_repr(instrument.symbol),
               debug_repr(instrument.additionalFields));
    // Duplicate symbols within one event end in a single entry, because each append is indexed
    // before the next instrument is looked up.
    if (const std::optional<std::uint32_t> slot = by_symbol.find(instrument.symbol)) {
      // Same symbol: the index by symbol stays right, the one by id only if
      // the id stays the same too.
      Instrument& old = stored[*slot];
      // Example: the old id is "A" and the new one is "B". by_id still maps "A" to this slot, so
      // the whole id index must be rebuilt at its next use.
      if (old.id != instrument.id) state.instrument_index.ids_cover = 0;
      old = std::move(instrument);
    } else {
      stored.push_back(std::move(instrument));
      by_symbol.added(stored.size() - 1);
    }
  }
}

void apply_event(AccountState& state, event::PriceUpdate&& e) {
  const PriceUpdate& u = e.update;
  if (debug_enabled())
    eprintln("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", u.symbol, debug_repr(u.bid),
             debug_repr(u.ask), debug_repr(u.last));
  // The first update for a symbol creates an empty quote. Later updates overwrite only the fields
  // they carry, so a bid-only update keeps the earlier ask, last and time.
  auto [it, inserted] = state.quotes.try_emplace(u.symbol);
  Quote& quote = it->second;
  if (inserted) quote.symbol = u.symbol;
  if (u.bid) quote.bid = u.bid;
  if (u.ask) quote.ask = u.ask;
  if (u.last) quote.last = u.last;
  if (u.time) quote.time = u.time;
}

void apply_event(AccountState& state, event::ShortLocateDestinations&& e) {
  if (debug_enabled())
    eprintln("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_repr(e.destinations));
  state.short_locate_destinations = std::move(e.destinations);
}

namespace {
void note_short_locate_update(const ShortLocateRequest& r) {
  if (debug_enabled())
    eprintln("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
             to_string(r.status));
}
}  // namespace

void apply_event(AccountState& state, event::ShortLocateUpdate&& e) {
  note_short_locate_update(e.request);
  // Linear scan: the first stored request with the same id is replaced, otherwise the request is
  // appended.
  for (ShortLocateRequest& stored : state.short_locate_requests) {
    if (stored.id == e.request.id) {
      stored = std::move(e.request);
      return;
    }
  }
  state.short_locate_requests.push_back(std::move(e.request));
}

void apply_short_locate_updates(AccountState& state, std::vector<ShortLocateRequest>&& requests) {
  // Short lists are cheaper to scan than to index.
  if (requests.size() < 16) {
    for (ShortLocateRequest& r : requests) apply_event(state, event::ShortLocateUpdate{std::move(r)});
    return;
  }
  std::vector<ShortLocateRequest>& stored = state.short_locate_requests;
  // Position of the first stored request with each id. Keys are copies: the
  // stored strings move when the list grows or an entry is replaced.
  std::unordered_map<std::string, std::size_t> first;
  first.reserve(stored.size() + requests.size());
  // try_emplace keeps the first position of a repeated stored id, the same entry the linear scan
  // in apply_event stops at.
  for (std::size_t i = 0; i < stored.size(); ++i) first.try_emplace(stored[i].id, i);
  for (ShortLocateRequest& r : requests) {
    note_short_locate_update(r);
    // A new id is given the position it is about to take. A second request with that id in the
    // same list then replaces the entry just pushed, as sequential updates would.
    const auto [it, inserted] = first.try_emplace(r.id, stored.size());
    if (inserted) {
      stored.push_back(std::move(r));
    } else {
      stored[it->second] = std::move(r);
    }
  }
}

void apply_event(AccountState& state, event::DefaultRoutes&& e) {
  if (debug_enabled()) eprintln("[state] DEFAULT_ROUTES: {}", debug_repr(e.routes));
  state.default_routes = std::move(e.routes);
}

void apply_event(AccountState& state, event::UserSettings&& e) {
  if (debug_enabled()) eprintln("[state] USER_SETTINGS: {} keys", e.settings.size());
  state.user_settings = std::move(e.settings);
}

// A tick changes nothing in the state.
void apply_event(AccountState&, event::Tick&&) {}

void apply_event(AccountState& state, BrokerEvent event) {
  // Each alternative is moved into the overload for its type.
  std::visit([&](auto&& e) { apply_event(state, std::move(e)); }, std::move(event));
}

std::optional<std::string> current_account_id(const AccountState& state) {
  if (!state.current_account) return std::nullopt;
  return state.current_account->id;
}

bool user_has_stock_route(const AccountState& state) {
  if (!state.current_account) return false;
  // Only the presence of the key is checked, not its value.
  const std::string key =
      fmt::format("DEFAULT_ORDER_ROUTE_{} {}", state.current_account->id, "STOCK");
  return state.user_settings.contains(key);
}

bool matches_current_account(const AccountState& state, std::string_view account_id) {
  return account_id.empty() || !state.current_account || account_id == state.current_account->id;
}

}  // namespace vexmoril
