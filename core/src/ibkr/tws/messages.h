#pragma once
// Decoding of the gateway's messages, one record per message kind, for every
// server version of the supported range.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ibkr/tws/records.h"

namespace vexmoril::ibkr::tws {

// Message ids of the gateway's messages that the client decodes.
namespace in {
inline constexpr int kOrderStatus = 3;
inline constexpr int kError = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractDetails = 10;
inline constexpr int kExecDetails = 11;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kCurrentTime = 49;
inline constexpr int kContractDetailsEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kExecDetailsEnd = 55;
inline constexpr int kCommissionReport = 59;
inline constexpr int kPosition = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kPnl = 94;
}  // namespace in

struct NextValidIdMsg { std::int32_t order_id = 0; };
struct ManagedAccountsMsg { std::string accounts; };
struct ErrorMsg {
  std::int32_t id = -1;
  std::int32_t code = 0;
  std::string text;
  std::string advanced_order_reject_json;
};
struct AccountSummaryMsg { std::int32_t req_id = 0; AccountSummaryRow row; };
struct AccountSummaryEndMsg { std::int32_t req_id = 0; };
struct PositionMsg { PositionRow row; };
struct PositionEndMsg {};
struct OpenOrderMsg { OpenOrder order; };
struct OrderStatusMsg { OrderStatus status; };
struct OpenOrderEndMsg {};
struct ExecDetailsMsg { Execution execution; };
struct ExecDetailsEndMsg { std::int32_t req_id = 0; };
struct CommissionReportMsg { CommissionReport report; };
struct SymbolSamplesMsg { std::int32_t req_id = 0; std::vector<ContractDescription> descriptions; };
struct ContractDetailsMsg { std::int32_t req_id = 0; ContractDetails details; };
struct ContractDetailsEndMsg { std::int32_t req_id = 0; };
struct PnlMsg { std::int32_t req_id = 0; Pnl pnl; };
struct CurrentTimeMsg { std::int64_t time = 0; };
// A message id the client does not use; skipped by frame.
struct UnknownMsg { std::int32_t msg_id = 0; };

using Incoming = std::variant<NextValidIdMsg, ManagedAccountsMsg, ErrorMsg, AccountSummaryMsg,
                              AccountSummaryEndMsg, PositionMsg, PositionEndMsg, OpenOrderMsg,
                              OrderStatusMsg, OpenOrderEndMsg, ExecDetailsMsg, ExecDetailsEndMsg,
                              CommissionReportMsg, SymbolSamplesMsg, ContractDetailsMsg,
                              ContractDetailsEndMsg, PnlMsg, CurrentTimeMsg, UnknownMsg>;

// A frame that could not be decoded. req_id is the request id the frame
// carried, when that much could be read.
struct MalformedMsg {
  std::int32_t msg_id = 0;
  std::optional<std::int32_t> req_id;
  std::string reason;
};

std::expected<Incoming, MalformedMsg> decode_message(std::span<const std::string_view> fields,
                                                     std::int32_t server_version);

}  // namespace vexmoril::ibkr::tws
