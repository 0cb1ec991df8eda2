// The operations of IbkrBroker besides placing and cancelling orders.

#include "ibkr/operations.h"

#include <mutex>
#include <string>
#include <utility>

#include "domain/debug.h"
#include "ibkr/ibkr_broker.h"
#include "ibkr/orders.h"
#include "ibkr/security_type.h"
#include "ibkr/snapshot.h"
#include "ibkr/summary.h"

namespace vexmoril::ibkr {

// The contract id becomes the suggestion id as decimal text; the description is set only when TWS
// sent a non-empty one, otherwise the field keeps its default-constructed value.
SymbolSuggestion suggestion_from_ib(const tws::ContractDescription& description) {
  const tws::Contract& contract = description.contract;
  SymbolSuggestion suggestion;
  suggestion.id = std::to_string(contract.con_id);
  suggestion.name = contract.symbol;
  if (!contract.description.empty()) suggestion.description = contract.description;
  suggestion.type = security_type_name(contract.sec_type);
  return suggestion;
}

// The description falls back to the details' long name when the contract has none. A multiplier
// text that parse_summary_number refuses leaves the multiplier without a value.
Instrument instrument_from_ib(const tws::ContractDetails& details) {
  const tws::Contract& contract = details.contract;
  Instrument instrument;
  instrument.id = std::to_string(contract.con_id);
  instrument.symbol = contract.symbol;
  instrument.description = contract.description.empty() ? details.long_name : contract.description;
  instrument.type = security_type_name(contract.sec_type);
  instrument.currency = contract.currency;
  // Not-a-number fails the comparison and gives none too.
  if (details.min_tick > 0.0) instrument.priceIncrement = details.min_tick;
  if (!contract.multiplier.empty())
    instrument.multiplier = parse_summary_number(contract.multiplier);
  // Trading-hours entries are joined with "; ", e.g. entries "A" and "B" give "A; B"; with no
  // entries the field is left untouched.
  if (!details.trading_hours.empty()) {
    std::string hours;
    for (std::size_t i = 0; i < details.trading_hours.size(); ++i) {
      if (i > 0) hours += "; ";
      hours += details.trading_hours[i];
    }
    instrument.tradingHours = std::move(hours);
  }
  return instrument;
}

// Always refuses with a config error naming the symbol; the position code is ignored.
Result<std::string> IbkrBroker::close_position(std::string_view /*position_code*/,
                                               std::string_view symbol) {
  return fail(BrokerError::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

// A dropped client returns the disconnected error unchanged, and a refused or failed search is
// rewrapped as a config error with the gateway's message. A search that ended without any answer
// comes back from matching_symbols as an empty list, so an empty result is not an error.
Result<std::vector<SymbolSuggestion>> IbkrBroker::suggest_symbols(std::string_view text) {
  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  auto answer = (*client)->matching_symbols(text);
  if (!answer) {
    return fail(
        BrokerError::config(fmt::format("Symbol search failed: {}", answer.error().message())));
  }
  // Suggestions keep the order in which the gateway listed them.
  std::vector<SymbolSuggestion> suggestions;
  suggestions.reserve(answer->size());
  for (const auto& description : *answer) suggestions.push_back(suggestion_from_ib(description));
  return suggestions;
}

Result<Instrument> IbkrBroker::instrument_info(std::string_view symbol) {
  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  // The contract to look up is built by tws::stock_contract from the symbol text alone.
  auto details = (*client)->contract_details(tws::stock_contract(std::string(symbol)));
  if (!details) {
    return fail(
        BrokerError::config(fmt::format("Contract details failed: {}", details.error().message())));
  }
  // When several contracts match, only the first is used; no match at all is a config error naming
  // the symbol.
  if (details->empty())
    return fail(BrokerError::config(fmt::format("No contract found for {}", symbol)));
  return instrument_from_ib(details->front());
}

Result<void> IbkrBroker::switch_account(std::string_view account_id) {
  std::string id(account_id);
  std::unique_lock lock(account_mutex_);
  account_ = std::move(id);
  return {};
}

Result<void> IbkrBroker::subscribe_quotes(const std::vector<std::string>& /*symbols*/) {
  return {};
}

// The active account is copied once before the fetch, so a switch_account during the fetch does
// not change which positions are kept. fetch_positions never fails, so gateway trouble shows up as
// a shorter or empty list.
Result<std::vector<Position>> IbkrBroker::positions() {
  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  return fetch_positions(**client, active_account());
}

// Unlike positions, open orders are not filtered by account: every open order the gateway reports
// comes back.
Result<std::vector<Order>> IbkrBroker::open_orders() {
  auto client = connected_client(*this);
  if (!client) return fail(client.error());
  return fetch_open_orders(**client);
}

std::string_view IbkrBroker::name() const { return "ibkr"; }

Result<void> IbkrBroker::request_order_history(std::int64_t /*from_ms*/, std::int64_t /*to_ms*/) {
  return {};
}

// All three short-locate calls fail with an HTTP-kind error without contacting the gateway.
Result<void> IbkrBroker::short_locate_issue(std::string_view /*symbol*/,
                                            std::int64_t /*quantity*/) {
  return fail(BrokerError::http("Short locate not supported"));
}

Result<void> IbkrBroker::short_locate_accept(std::string_view /*id*/) {
  return fail(BrokerError::http("Short locate not supported"));
}

Result<void> IbkrBroker::short_locate_decline(std::string_view /*id*/) {
  return fail(BrokerError::http("Short locate not supported"));
}

void IbkrBroker::disconnect() {
  eprintln("[ibkr] disconnect: setting shutdown flag");
  // The flag goes up before the handle is taken out, so loops that watch it stop on their next
  // look. Taking the handle out makes later connected_client calls fail, and a second disconnect
  // only logs that the client is already gone.
  shutdown_->store(true);
  std::lock_guard lock(client_mutex_);
  std::optional<ClientHandle> client = std::exchange(client_, std::nullopt);
  if (client) {
    client.reset();
    eprintln("[ibkr] disconnect: client dropped, subscriptions will unblock");
  } else {
    eprintln("[ibkr] disconnect: client already gone");
  }
}

}  // namespace vexmoril::ibkr
