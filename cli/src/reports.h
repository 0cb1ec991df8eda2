#pragma once
// The four account reports, printed from the snapshot a connect left behind.

#include <iosfwd>

#include "domain/account_state.h"

namespace vexmoril::cli {

void print_status(std::ostream& out, const AccountState& state);
void print_positions(std::ostream& out, const AccountState& state);
void print_orders(std::ostream& out, const AccountState& state);
void print_accounts(std::ostream& out, const AccountState& state);

}  // namespace vexmoril::cli
