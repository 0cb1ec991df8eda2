#pragma once
// Interactive Brokers accounts as the system keeps them.

#include <string_view>

#include "domain/records.h"

namespace vexmoril::ibkr {

// An account named by its id, in USD; paper exactly when the id begins with "DU".
Account account_from_ib_id(std::string_view id);

}  // namespace vexmoril::ibkr
