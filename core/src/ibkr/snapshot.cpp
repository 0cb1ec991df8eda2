#include "ibkr/snapshot.h"

#include <cmath>
#include <string>
#include <variant>

#include "domain/debug.h"
#include "ibkr/summary.h"

namespace vexmoril::ibkr {

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, std::string_view account) {
  auto stream = client.account_summary("All", summary_tag_text());
  if (!stream) return std::nullopt;

  SummaryValues values;
  // Any end of the stream (a gateway error, a lost connection) keeps what was read.
  while (auto reply = stream->next()) {
    if (std::holds_alternative<tws::AccountSummaryEnd>(*reply)) break;
    const auto& row = std::get<tws::AccountSummaryRow>(*reply);
    if (row.account != account) continue;
    // The currency is not looked at: of rows with one tag, the last one wins.
    if (const auto number = parse_summary_number(row.value))
      values.insert_or_assign(row.tag, *number);
  }
  stream->cancel();
  return metrics_from_summary(values);
}

Position position_from_ib(const tws::PositionRow& row) {
  const std::string contract_id = std::to_string(row.contract.con_id);
  Position position;
  position.uid = row.account + "-" + contract_id;
  position.accountId = row.account;
  position.positionKey = PositionKey{contract_id, row.contract.symbol};
  position.quantity = row.position;
  position.cost = std::abs(row.position) * row.avg_cost;
  position.costBasis = row.avg_cost;
  position.symbol = row.contract.symbol;
  return position;
}

std::vector<Position> fetch_positions(tws::Client& client, std::string_view account) {
  auto stream = client.positions();
  if (!stream) {
    eprintln("[ibkr] failed to fetch positions: {}", stream.error().message());
    return {};
  }

  std::vector<Position> positions;
  while (true) {
    auto reply = stream->next();
    if (!reply) {
      // A gateway that never finished answering is a failed request; a
      // stream that broke off keeps what was read without a word.
      if (reply.error().kind == tws::ErrorKind::Timeout)
        eprintln("[ibkr] failed to fetch positions: {}", reply.error().message());
      break;
    }
    if (std::holds_alternative<tws::PositionEnd>(*reply)) break;
    const auto& row = std::get<tws::PositionRow>(*reply);
    // A position that is not a number is not zero, and is kept.
    if (row.account != account || row.position == 0.0) continue;
    positions.push_back(position_from_ib(row));
  }
  stream->cancel();
  return positions;
}

}  // namespace vexmoril::ibkr
