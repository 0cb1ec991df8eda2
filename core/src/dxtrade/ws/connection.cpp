/*
 * Builds the stream's opening request from the base URL and the login cookies, connects, and reads
 * the first frames into a fresh AccountState. read_stream_phase is the shared read loop:
 * connect_ws runs it once until ACCOUNTS arrives and once more to let the stream settle, and the
 * connect sequence runs it again to drain after an account switch. Each text frame is parsed, its
 * tracking id is kept or dropped by the rule given, and its messages are applied to the state in
 * order.
 */
#include "dxtrade/ws/connection.h"

#include <utility>
#include <variant>

#include "dxtrade/ws/frame_parser.h"
#include "dxtrade/ws/message_events.h"

namespace vexmoril::dxtrade {

namespace {

// The client's messages are parsed where they lie.
static_assert(net::kWsDataPadding >= json::kTextPadding);

// Appended unchanged after the converted base URL; the tracking id in it starts at 0.
constexpr std::string_view kConnectorQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string ws_stream_url(std::string_view base_url) {
  std::string stream_base = replace_all(std::string(base_url), "https://", "wss://");
  stream_base = replace_all(std::move(stream_base), "http://", "ws://");
  return stream_base + std::string(kConnectorQuery);
}

std::string ws_host_value(std::string_view base_url) {
  std::string_view rest = base_url;
  if (const auto scheme_end = base_url.find("://"); scheme_end != std::string_view::npos) {
    rest = base_url.substr(scheme_end + 3);
    // Only the second piece of the split at "://" counts.
    rest = rest.substr(0, rest.find("://"));
  }
  // With no '/' after the host, the whole remaining text is the value.
  return std::string(rest.substr(0, rest.find('/')));
}

Result<net::WsRequest> ws_open_request(std::string_view base_url, std::string_view cookie_header) {
  // The WebSocket client adds Connection, Upgrade, Sec-WebSocket-Version and a
  // fresh random Sec-WebSocket-Key itself, and no User-Agent, subprotocol or
  // extension header.
  auto request = net::build_ws_request(ws_stream_url(base_url),
                                       {{"Host", ws_host_value(base_url)},
                                        {"Cookie", std::string(cookie_header)},
                                        {"Origin", std::string(base_url)}});
  // The builder's error text is appended to the fixed prefix.
  if (!request) {
    return fail(BrokerError::websocket("Failed to build WS request: " + request.error()));
  }
  return std::move(*request);
}

void set_ws_read_timeout(net::WebSocketClient& socket, StreamDuration timeout) {
  socket.set_read_timeout(timeout);
}

StreamPhaseEnd read_stream_phase(net::WebSocketClient& socket, AccountState& state,
                                 std::string& tracking_id, TrackingIdRule rule,
                                 bool end_at_accounts,
                                 std::chrono::steady_clock::time_point deadline) {
  // Reused across frames so its message list keeps its capacity.
  ParsedFrame frame;  // one for all frames: its message list keeps its room
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = socket.read();
    if (!message) {
      // A timed-out read loops back to the deadline check, so a phase can end up to one read
      // timeout past its deadline.
      if (message.error().timed_out()) continue;
      return StreamPhaseEnd::StreamEnded;
    }
    // Other frame kinds are skipped; a Close frame ends the phase like a failed read.
    if (message->kind == net::WsFrame::Kind::Close) return StreamPhaseEnd::StreamEnded;
    if (message->kind != net::WsFrame::Kind::Text) continue;

    parse_padded_ws_frame(message->data, frame);
    if (frame.tracking_id) {
      // Replace always takes the frame's id, KeepFirst takes it only while none is held, and
      // Ignore never does.
      if (rule == TrackingIdRule::Replace ||
          (rule == TrackingIdRule::KeepFirst && tracking_id.empty())) {
        tracking_id = std::move(*frame.tracking_id);
      }
    }
    bool saw_accounts = false;
    for (WsMessage& ws_message : frame.messages) {
      // Every message in the frame is applied, including those that come after an Accounts
      // message.
      saw_accounts = saw_accounts || std::holds_alternative<message::Accounts>(ws_message);
      apply_ws_events(state, std::move(ws_message));
    }
    if (end_at_accounts && saw_accounts) return StreamPhaseEnd::AccountsSeen;
  }
  return StreamPhaseEnd::DeadlinePassed;
}

Result<WsConnection> connect_ws(std::string_view base_url, std::string_view cookie_header,
                                const WsConnectTimings& timings) {
  auto request = ws_open_request(base_url, cookie_header);
  if (!request) return fail(std::move(request.error()));
  auto socket =
      net::WebSocketClient::connect(*request, {.handshake_timeout = timings.handshake_timeout});
  if (!socket) return fail(net::from_ws_error(socket.error()));

  AccountState state;
  std::string tracking_id;
  set_ws_read_timeout(*socket, timings.read_timeout);
  // The first phase keeps the latest tracking id; the settle phase only fills one in if none came
  // yet.
  const auto first_end =
      read_stream_phase(*socket, state, tracking_id, TrackingIdRule::Replace, true,
                        std::chrono::steady_clock::now() + timings.accounts_wait);
  // The settle phase runs only after ACCOUNTS arrived. A passed deadline or an ended stream skips
  // it.
  if (first_end == StreamPhaseEnd::AccountsSeen) {
    read_stream_phase(*socket, state, tracking_id, TrackingIdRule::KeepFirst, false,
                      std::chrono::steady_clock::now() + timings.settle_wait);
  }
  // Also after a stream that ended early: its users see the end on their next read.
  state.status = "Connected";
  // tracking_id stays empty when no frame carried one.
  return WsConnection{std::move(state), std::move(tracking_id), std::move(*socket)};
}

}  // namespace vexmoril::dxtrade
