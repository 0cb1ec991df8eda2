#pragma once
// Opening the platform's stream: the Atmosphere connector URL, the opening
// request made from the login's cookies, and the first seconds of the stream
// read into a fresh AccountState.

#include <chrono>
#include <string>
#include <string_view>

#include "domain/account_state.h"
#include "domain/error.h"
#include "net/websocket_client.h"

namespace vexmoril::dxtrade {

using StreamDuration = std::chrono::steady_clock::duration;

struct WsConnectTimings {
  StreamDuration accounts_wait = std::chrono::seconds(12);  // until ACCOUNTS has come
  StreamDuration settle_wait = std::chrono::seconds(3);     // after ACCOUNTS
  StreamDuration read_timeout = std::chrono::seconds(15);   // the socket's, also after connect
  // TLS and the opening handshake, once the TCP connection stands.
  StreamDuration handshake_timeout = net::kWsHandshakeTimeout;
};

struct WsConnection {
  AccountState state;       // status "Connected"
  std::string tracking_id;  // empty when the server sent none
  net::WebSocketClient socket;
};

// The base URL with "https://" turned into "wss://" and "http://" into "ws://",
// then "/client/connector" and the fixed Atmosphere query.
std::string ws_stream_url(std::string_view base_url);

// What follows the first "://" (the whole text when there is none), up to its first '/'.
std::string ws_host_value(std::string_view base_url);

// The opening request: Host, Cookie (also when empty) and Origin (the base URL
// itself). Fails with "Failed to build WS request: ...".
Result<net::WsRequest> ws_open_request(std::string_view base_url, std::string_view cookie_header);

// Opens the stream and reads frames into a new state until ACCOUNTS has come
// or accounts_wait has passed, then settle_wait more after ACCOUNTS. Only
// failing to open makes it fail; a stream that ends early still connects.
Result<WsConnection> connect_ws(std::string_view base_url, std::string_view cookie_header,
                                const WsConnectTimings& timings = {});

void set_ws_read_timeout(net::WebSocketClient& socket, StreamDuration timeout);

// Which tracking id a frame's own id leaves kept.
enum class TrackingIdRule { Replace, KeepFirst, Ignore };

enum class StreamPhaseEnd { DeadlinePassed, AccountsSeen, StreamEnded };

// Reads frames and applies their messages to `state` until the deadline has
// passed (tested before each read only), the stream closes or fails, or, with
// end_at_accounts, a frame held an Accounts message (the frame is applied
// whole first). Read time-outs only lead to the next read.
StreamPhaseEnd read_stream_phase(net::WebSocketClient& socket, AccountState& state,
                                 std::string& tracking_id, TrackingIdRule rule,
                                 bool end_at_accounts,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace vexmoril::dxtrade
