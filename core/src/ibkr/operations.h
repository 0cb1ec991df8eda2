#pragma once
// The contract records of symbol search and instrument information in the
// broker-neutral form.

#include "ibkr/tws/records.h"
#include "domain/records.h"

namespace vexmoril::ibkr {

SymbolSuggestion suggestion_from_ib(const tws::ContractDescription& description);

Instrument instrument_from_ib(const tws::ContractDetails& details);

}  // namespace vexmoril::ibkr
