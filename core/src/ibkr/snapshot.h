#pragma once
// The account's standing as TWS reports it: summary metrics and positions.
// Neither request fails: a failure shows as no metrics or a short list.

#include <optional>
#include <string_view>
#include <vector>

#include "ibkr/tws/client.h"
#include "domain/records.h"

namespace vexmoril::ibkr {

// The summary of `account`: none when the request is refused or nothing
// usable came back. Blocks until the summary has ended.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, std::string_view account);

// The non-zero positions of `account`, in arrival order. A refused request
// writes "[ibkr] failed to fetch positions: ..." and gives an empty list.
std::vector<Position> fetch_positions(tws::Client& client, std::string_view account);

Position position_from_ib(const tws::PositionRow& row);

}  // namespace vexmoril::ibkr
