#pragma once
// The contract records of symbol search and instrument information in the
// broker-neutral form.

#include "domain/records.h"
#include "ibkr/tws/records.h"

namespace vexmoril::ibkr {

SymbolSuggestion suggestion_from_ib(const tws::ContractDescription& description);

Instrument instrument_from_ib(const tws::ContractDetails& details);

}  // namespace vexmoril::ibkr
