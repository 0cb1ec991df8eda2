// The stream path as the reader thread and the snapshot's owner run it: each
// text frame is split, every envelope dispatched by type, and the events
// applied to one account state. An input holds several frames separated by NUL
// bytes (never valid inside a text frame's JSON), so that later frames meet
// the state that earlier ones left.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "domain/account_state.h"
#include "dxtrade/ws/frame_parser.h"
#include "dxtrade/ws/message_events.h"
#include "net/websocket_client.h"

namespace {

// The WebSocket client's limit on a whole message; no frame the reader sees
// is longer.
constexpr std::size_t kMaxMessageSize = vexmoril::net::kWsMessageLimit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxMessageSize) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vexmoril::AccountState state;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    vexmoril::dxtrade::ParsedFrame frame =
        vexmoril::dxtrade::parse_ws_frame(input.substr(start, end - start));
    for (vexmoril::dxtrade::WsMessage& message : frame.messages) {
      vexmoril::dxtrade::apply_ws_events(state, std::move(message));
    }
    start = end + 1;
  }
  return 0;
}
