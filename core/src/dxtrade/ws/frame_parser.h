#pragma once
// Splits one Atmosphere text frame into its pieces (length prefixes, the
// tracking id, JSON envelopes) and decodes every envelope into a WsMessage.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/ws/ws_message.h"

namespace vexmoril::dxtrade {

struct ParsedFrame {
  // The first 36-character piece of hex digits and dashes in the frame.
  std::optional<std::string> tracking_id;
  // One message per envelope that could be read, in frame order.
  std::vector<WsMessage> messages;
};

// Never fails: an unreadable piece is dropped (with a "[ws]" debug line) and
// the rest of the frame is read as usual. Keeps no state between calls and
// may run on any thread (each thread reuses its own JSON parser).
ParsedFrame parse_ws_frame(std::string_view frame);

// The same into `out`, whose earlier contents are replaced; the room of its
// message list is kept, for a caller that reads frame after frame.
void parse_ws_frame(std::string_view frame, ParsedFrame& out);

// The same for a frame followed by at least json::kTextPadding readable bytes
// (as the WebSocket client's messages are): its envelopes are parsed where
// they lie, without a copy each.
void parse_padded_ws_frame(std::string_view frame, ParsedFrame& out);

}  // namespace vexmoril::dxtrade
