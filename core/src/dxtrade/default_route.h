#pragma once
// The account's default order route for stocks: taken from the server's
// routing message, and written into the user's settings when they lack one.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/account_state.h"
#include "domain/error.h"
#include "dxtrade/auth/session.h"
#include "net/websocket_client.h"

namespace vexmoril::dxtrade {

// Written when the server's routing names no STOCK route for the account.
inline constexpr std::string_view kFallbackStockRoute = "SMART";

// "DEFAULT_ORDER_ROUTE_{account id} STOCK"
std::string stock_route_setting_key(std::string_view account_id);

// {"body":{"settings":{...}},"type":"SAVE_USER_SETTINGS"}: compact, keys sorted.
std::string save_user_settings_message(const std::map<std::string, std::string>& settings);

// Writes the SAVE_USER_SETTINGS message as one text message of its own (no
// Atmosphere framing).
Result<void> send_user_settings(net::WebSocketClient& stream,
                                const std::map<std::string, std::string>& settings);

// The route for the client. When the user's settings lack the current
// account's STOCK route and there is a target, sets the target's route (the
// server's, else SMART) over the stream, or over REST when the stream write
// fails. Never fails; `pause` follows a successful stream write.
std::optional<std::string> ensure_default_stock_route(
    const AccountState& state, const std::optional<std::string>& target,
    net::WebSocketClient& stream, Session& session,
    std::chrono::steady_clock::duration pause = std::chrono::milliseconds(500));

}  // namespace vexmoril::dxtrade
