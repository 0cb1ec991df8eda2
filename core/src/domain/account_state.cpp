#include "domain/account_state.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <type_traits>
#include <utility>

#include "domain/debug.h"

namespace vexmoril {

namespace {

// The operations on a detail::FirstPositions. `key_of(position)` gives the
// key of an entry added before; open addressing with linear probing, at most
// half full.
//
// Our own table and hash rather than a library map: the table holds
// positions, not copies of the keys, and bench_account_state times the
// library maps slower at this job (medians of 7 interleaved rounds at -O2,
// against this table: boost::unordered_flat_map with Boost's hash 1.35x for
// a first list of 5,000 instruments and a position list, 1.41x for later
// short lists, 1.84x when some ids change; std::unordered_map 1.90x, 1.56x,
// 2.62x; this table with Boost's hash 1.31x, 1.25x, 1.40x). The whole stream
// ingest (bench_ws_ingest) does not tell them apart.
class FirstPositionsOf {
 public:
  explicit FirstPositionsOf(detail::FirstPositions& table) : table_(table) {}

  void clear() {
    table_.slots.clear();
    table_.count = 0;
  }

  template <class KeyOf>
  std::optional<std::uint32_t> find(std::string_view key, const KeyOf& key_of) const {
    if (table_.slots.empty()) return std::nullopt;
    const std::uint64_t hash = hash_of(key);
    const std::size_t mask = table_.slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = table_.slots[at];
      if (slot == kEmpty) return std::nullopt;
      const auto position = static_cast<std::uint32_t>(slot);
      if ((slot >> 32) == (hash >> 32) && key_of(position) == key) return position;
    }
  }

  // Adds the entry at `position` under `key` unless the key is there already.
  template <class KeyOf>
  void add(std::string_view key, std::uint32_t position, const KeyOf& key_of) {
    if ((table_.count + 1) * 2 > table_.slots.size()) grow(key_of);
    const std::uint64_t hash = hash_of(key);
    const std::size_t mask = table_.slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = table_.slots[at];
      if (slot == kEmpty) {
        table_.slots[at] = (hash & ~std::uint64_t{0xFFFFFFFF}) | position;
        ++table_.count;
        return;
      }
      if ((slot >> 32) == (hash >> 32) && key_of(static_cast<std::uint32_t>(slot)) == key) return;
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  template <class KeyOf>
  void grow(const KeyOf& key_of) {
    std::vector<std::uint64_t> old(std::max<std::size_t>(16, table_.slots.size() * 2), kEmpty);
    old.swap(table_.slots);
    const std::size_t mask = table_.slots.size() - 1;
    for (const std::uint64_t slot : old) {
      if (slot == kEmpty) continue;
      const std::uint64_t hash = hash_of(key_of(static_cast<std::uint32_t>(slot)));
      std::size_t at = hash & mask;
      while (table_.slots[at] != kEmpty) at = (at + 1) & mask;
      table_.slots[at] = slot;
    }
  }

  // The last 0 to 7 bytes of a key in one word, without a call to memcpy.
  static std::uint64_t tail_word(const char* p, std::size_t n) {
    if (n >= 4) {
      std::uint32_t first = 0;
      std::uint32_t last = 0;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      return (std::uint64_t{first} << 32) | last;
    }
    if (n == 0) return 0;
    const auto byte = [p](std::size_t i) {
      return std::uint64_t{static_cast<unsigned char>(p[i])};
    };
    return (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1);
  }

  // Seeded once per process, so that no list can be chosen to collide.
  static std::uint64_t seed() {
    static const std::uint64_t value = [] {
      try {
        std::random_device random;
        return (std::uint64_t{random()} << 32) | random();
      } catch (const std::exception&) {
        // Without a random source the clock still differs from run to run.
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(now.count());
      }
    }();
    return value;
  }

  static std::uint64_t hash_of(std::string_view key) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = seed() ^ (key.size() * kMul);
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, key.data() + i, 8);
      h = (h ^ word) * kMul;
      h ^= h >> 29;
    }
    h = (h ^ tail_word(key.data() + i, key.size() - i)) * kMul;
    h ^= h >> 32;
    h *= kMul;
    return h ^ (h >> 29);
  }

  detail::FirstPositions& table_;
};

// The key of a stored instrument that an index holds: its symbol or its id.
template <std::optional<std::string> Instrument::*Key>
struct KeyOf {
  const std::vector<Instrument>& stored;
  std::string_view operator()(std::uint32_t i) const { return *(stored[i].*Key); }
};

// The index by symbol, brought up to the stored list first. It covers the
// list entry by entry as apply_event adds them; a list of another length
// than it has seen was changed elsewhere, and both indexes start over.
class SymbolIndex {
 public:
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
    if (!symbol) return index_.without_symbol;
    return table_.find(*symbol, symbol_of());
  }

  // The stored entry at `index` was just appended.
  void added(std::size_t index) {
    const auto position = static_cast<std::uint32_t>(index);
    if (stored_[index].symbol) {
      table_.add(*stored_[index].symbol, position, symbol_of());
    } else if (!index_.without_symbol) {
      index_.without_symbol = position;
    }
    index_.symbols_cover = index + 1;
  }

 private:
  KeyOf<&Instrument::symbol> symbol_of() const { return {stored_}; }

  const std::vector<Instrument>& stored_;
  InstrumentIndex& index_;
  FirstPositionsOf table_;
};

// The index by id, brought up to the stored list: only entries appended since
// its last use are added, unless an id changed in place.
class IdIndex {
 public:
  explicit IdIndex(AccountState& state)
      : stored_(state.instruments), index_(state.instrument_index), table_(index_.by_id) {
    if (index_.ids_cover > stored_.size()) index_.ids_cover = 0;
    if (index_.ids_cover == 0) table_.clear();
    for (std::size_t i = index_.ids_cover; i < stored_.size(); ++i) {
      if (stored_[i].id) table_.add(*stored_[i].id, static_cast<std::uint32_t>(i), id_of());
    }
    index_.ids_cover = stored_.size();
  }

  std::optional<std::uint32_t> find(std::string_view id) const { return table_.find(id, id_of()); }

 private:
  KeyOf<&Instrument::id> id_of() const { return {stored_}; }

  const std::vector<Instrument>& stored_;
  InstrumentIndex& index_;
  FirstPositionsOf table_;
};

// Positions without a symbol take it from the first instrument whose id
// matches their position key's instrument id.
void fill_position_symbols(AccountState& state, std::vector<Position>& positions) {
  std::optional<IdIndex> by_id;  // brought up to date for the first position that needs it
  for (Position& position : positions) {
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
    if (!by_id) by_id.emplace(state);
    if (const auto i = by_id->find(*position.positionKey->instrumentId)) {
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

void apply_event(AccountState& state, event::AccountSwitched&& e) {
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

void apply_event(AccountState& state, event::AccountMetrics&& e) {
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

void apply_event(AccountState& state, event::Orders&& e) {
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
  SymbolIndex by_symbol(state);
  for (Instrument& instrument : e.instruments) {
    if (debug_enabled())
      eprintln("[state] INSTRUMENT sym={} additionalFields={}", debug_repr(instrument.symbol),
               debug_repr(instrument.additionalFields));
    if (const std::optional<std::uint32_t> slot = by_symbol.find(instrument.symbol)) {
      // Same symbol: the index by symbol stays right, the one by id only if
      // the id stays the same too.
      Instrument& old = stored[*slot];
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
  for (std::size_t i = 0; i < stored.size(); ++i) first.try_emplace(stored[i].id, i);
  for (ShortLocateRequest& r : requests) {
    note_short_locate_update(r);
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

void apply_event(AccountState&, event::Tick&&) {}

void apply_event(AccountState& state, BrokerEvent event) {
  std::visit([&](auto&& e) { apply_event(state, std::move(e)); }, std::move(event));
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
