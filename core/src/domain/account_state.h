#pragma once
// The snapshot of one broker connection. Changed only by applying one
// BrokerEvent at a time (besides the status text and the short-locate lists
// a reconnect carries over). No lock: its owner applies events on its own thread.

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/events.h"
#include "domain/records.h"

namespace vexmoril {

struct Quote {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> time;
  std::string symbol;
  bool operator==(const Quote&) const = default;
};

namespace detail {
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
// Where the first entry of each text key stands in a list. Only
// account_state.cpp reads or changes it.
using FirstPositions = boost::unordered_flat_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;
}  // namespace detail

// AccountState::instruments by symbol and by id, kept from event to event so
// that a list of instruments or positions costs no pass over all stored
// instruments. Only apply_event changes the instruments, and it keeps this up
// to date; positions rather than pointers, so a copied state's index fits the
// copy.
struct InstrumentIndex {
  detail::FirstPositions by_symbol;
  std::optional<std::uint32_t> without_symbol;  // the first instrument without one
  std::size_t symbols_cover = 0;                // instruments that by_symbol has seen
  detail::FirstPositions by_id;
  std::size_t ids_cover = 0;  // the same for by_id; an id replaced in place resets it
};

struct AccountState {
  std::optional<AccountMetrics> metrics;
  std::vector<Account> accounts;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;
  std::string status = "Disconnected";
  std::vector<std::string> short_locate_destinations;
  std::vector<ShortLocateRequest> short_locate_requests;
  std::optional<Account> current_account;
  std::unordered_map<std::string, Quote> quotes;
  std::unordered_map<std::string, AccountMetrics> metrics_cache;
  std::map<std::string, std::map<std::string, std::string>> default_routes;
  std::map<std::string, std::string> user_settings;
  std::unordered_map<std::string, std::vector<Position>> buffered_positions;
  std::unordered_map<std::string, std::vector<Order>> buffered_orders;
  InstrumentIndex instrument_index;
};

void apply_event(AccountState& state, BrokerEvent event);
// Each kind of event may also be applied as it is, without a BrokerEvent
// around it; the effect is the same.
void apply_event(AccountState& state, event::Accounts&& event);
void apply_event(AccountState& state, event::AccountSwitched&& event);
void apply_event(AccountState& state, event::AccountMetrics&& event);
void apply_event(AccountState& state, event::Orders&& event);
void apply_event(AccountState& state, event::Positions&& event);
void apply_event(AccountState& state, event::Instruments&& event);
void apply_event(AccountState& state, event::PriceUpdate&& event);
void apply_event(AccountState& state, event::ShortLocateDestinations&& event);
void apply_event(AccountState& state, event::ShortLocateUpdate&& event);
// The same as one ShortLocateUpdate event per request, in order, with one
// index of the stored ids for the whole list: a long list costs no rescan of
// the stored requests per element.
void apply_short_locate_updates(AccountState& state, std::vector<ShortLocateRequest>&& requests);
void apply_event(AccountState& state, event::DefaultRoutes&& event);
void apply_event(AccountState& state, event::UserSettings&& event);
void apply_event(AccountState& state, event::Tick&& event);

std::optional<std::string> current_account_id(const AccountState& state);

// Whether the user settings hold "DEFAULT_ORDER_ROUTE_<current id> STOCK".
bool user_has_stock_route(const AccountState& state);

// True for an empty id, when no account is current, or when the id is the current one.
bool matches_current_account(const AccountState& state, std::string_view account_id);

}  // namespace vexmoril
