/*
 * Converts contract records from the TWS client into broker-neutral symbol suggestions and
 * instrument records, keying both by the contract id written as decimal text.
 */
#include "ibkr/contract_mapping.h"

#include <string>
#include <utility>

#include "ibkr/security_type.h"
#include "ibkr/summary.h"

namespace vexmoril::ibkr {

SymbolSuggestion suggestion_from_ib(const tws::ContractDescription& description) {
  const tws::Contract& contract = description.contract;
  SymbolSuggestion suggestion;
  suggestion.id = std::to_string(contract.con_id);
  suggestion.name = contract.symbol;
  // An empty description leaves the field unset rather than set to empty text.
  if (!contract.description.empty()) suggestion.description = contract.description;
  suggestion.type = security_type_name(contract.sec_type);
  return suggestion;
}

Instrument instrument_from_ib(const tws::ContractDetails& details) {
  const tws::Contract& contract = details.contract;
  Instrument instrument;
  instrument.id = std::to_string(contract.con_id);
  instrument.symbol = contract.symbol;
  // Falls back to the long name from the details when the contract's own description is empty.
  instrument.description = contract.description.empty() ? details.long_name : contract.description;
  instrument.type = security_type_name(contract.sec_type);
  instrument.currency = contract.currency;
  // Not-a-number fails the comparison and gives none too.
  if (details.min_tick > 0.0) instrument.priceIncrement = details.min_tick;
  // An empty multiplier leaves the field unset; otherwise the parsed result is stored as it comes.
  if (!contract.multiplier.empty())
    instrument.multiplier = parse_summary_number(contract.multiplier);
  if (!details.trading_hours.empty()) {
    std::string hours;
    // Sessions are joined with "; ", so {"a", "b"} becomes "a; b".
    for (std::size_t i = 0; i < details.trading_hours.size(); ++i) {
      if (i > 0) hours += "; ";
      hours += details.trading_hours[i];
    }
    instrument.tradingHours = std::move(hours);
  }
  return instrument;
}

}  // namespace vexmoril::ibkr
