#include "dxtrade/ws/reader.h"

#include <thread>
#include <utility>

#include "dxtrade/ws/connection.h"
#include "dxtrade/ws/frame_parser.h"
#include "dxtrade/ws/message_events.h"

namespace vexmoril::dxtrade {

namespace {

// The client's messages are parsed where they lie.
static_assert(net::kWsDataPadding >= json::kTextPadding);

// False once the receiver is gone. `frame` is reused from frame to frame.
bool send_frame_events(std::string_view text, ParsedFrame& frame,
                       const Sender<BrokerEvent>& events) {
  parse_padded_ws_frame(text, frame);  // the reader has no use for the tracking id
  for (WsMessage& message : frame.messages) {
    for (BrokerEvent& event : ws_message_to_events(std::move(message))) {
      if (!events.send(std::move(event))) return false;
    }
  }
  return true;
}

// Returns when the stream has ended for the reader.
void read_until_the_end(net::WebSocketClient& socket, const Sender<BrokerEvent>& events) {
  ParsedFrame frame;
  for (;;) {
    auto message = socket.read();
    if (!message) {
      if (message.error().timed_out() && events.send(event::Tick{})) continue;
      return;
    }
    if (message->kind == net::WsFrame::Kind::Close) return;
    if (message->kind != net::WsFrame::Kind::Text) continue;
    if (!send_frame_events(message->data, frame, events)) return;
  }
}

}  // namespace

void ws_reader_loop(net::WebSocketClient socket, Sender<BrokerEvent> events) {
  try {
    read_until_the_end(socket, events);
  } catch (...) {
    // Only memory can run out in there; the stream then ends as on a failed
    // read, and the thread does not take the process with it.
  }
  (void)socket.close();
}

EventStream spawn_ws_reader(net::WebSocketClient socket,
                            std::chrono::steady_clock::duration read_timeout) {
  set_ws_read_timeout(socket, read_timeout);
  auto [sender, receiver] = make_channel<BrokerEvent>();
  std::thread thread(ws_reader_loop, std::move(socket), std::move(sender));
  return EventStream{std::move(receiver), ThreadHandle(std::move(thread))};
}

}  // namespace vexmoril::dxtrade
