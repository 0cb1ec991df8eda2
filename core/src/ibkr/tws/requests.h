#pragma once
// Encoding of the client's requests as framed messages, for the server
// version of the connection they are sent on. Each returns the bytes to send,
// or Refused when an argument cannot be sent (non-ASCII text, a number that
// is not finite).

#include <cstdint>
#include <string>
#include <string_view>

#include "ibkr/tws/error.h"
#include "ibkr/tws/records.h"

namespace vexmoril::ibkr::tws {

// Message ids of the client's requests.
namespace out {
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqOpenOrders = 5;
inline constexpr int kReqIds = 8;
inline constexpr int kReqContractDetails = 9;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccts = 17;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnl = 92;
inline constexpr int kCancelPnl = 93;
}  // namespace out

// The opening bytes: "API\0", then the length-prefixed version range text
// (not a framed message: no NUL after the text).
std::string encode_handshake(std::int32_t min_version, std::int32_t max_version);

TwsResult<std::string> encode_start_api(std::int32_t client_id);
TwsResult<std::string> encode_req_managed_accounts();
TwsResult<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group,
                                                  std::string_view tags);
TwsResult<std::string> encode_cancel_account_summary(std::int32_t req_id);
TwsResult<std::string> encode_req_positions();
TwsResult<std::string> encode_cancel_positions();
TwsResult<std::string> encode_req_all_open_orders();
TwsResult<std::string> encode_place_order(std::int32_t server_version, std::int32_t order_id,
                                          const Contract& contract, const Order& order);
TwsResult<std::string> encode_cancel_order(std::int32_t server_version, std::int32_t order_id,
                                           std::string_view manual_order_cancel_time);
TwsResult<std::string> encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern);
TwsResult<std::string> encode_req_contract_details(std::int32_t server_version, std::int32_t req_id,
                                                   const Contract& contract);
TwsResult<std::string> encode_req_pnl(std::int32_t req_id, std::string_view account,
                                      std::string_view model_code);
TwsResult<std::string> encode_cancel_pnl(std::int32_t req_id);

}  // namespace vexmoril::ibkr::tws
