#pragma once
// The stream's reader thread: after connect it owns the socket, turns every
// frame into broker events on a channel, and sends a tick whenever the stream
// stays silent for the read time-out.

#include <chrono>

#include "domain/broker_connection.h"
#include "base/channel.h"
#include "domain/events.h"
#include "net/websocket_client.h"

namespace vexmoril::dxtrade {

inline constexpr std::chrono::seconds kReaderReadTimeout{5};

// Sets the read time-out and starts the reader thread with the socket; returns
// at once with the receiving end and the thread.
EventStream spawn_ws_reader(net::WebSocketClient socket,
                            std::chrono::steady_clock::duration read_timeout = kReaderReadTimeout);

// Reads until the server closes, a read fails, or the receiver is gone; then
// closes the socket. Dropping `events` at the end disconnects the channel.
void ws_reader_loop(net::WebSocketClient socket, Sender<BrokerEvent> events);

}  // namespace vexmoril::dxtrade
