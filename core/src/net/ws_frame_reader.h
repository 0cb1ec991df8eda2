#pragma once
// The reading half of the WebSocket client's framing, over bytes from
// anywhere: reads go into its buffer, and it hands out whole messages and
// control frames as they complete. The client feeds it from its socket; the
// fuzz target from its input.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/websocket_client.h"

namespace vexmoril::net {

class WsFrameReader {
 public:
  enum class Step {
    Frame,     // a message or a control frame for the caller
    NeedMore,  // the buffered bytes end inside a frame: read more into free_space()
    Failed,    // the peer broke the protocol; failure() says how
  };

  // What the peer did wrong, and the close code that tells it so.
  struct Failure {
    WsError error;
    std::uint16_t close_code = 0;
  };

  // Messages longer than `message_limit` bytes, whole or joined from
  // fragments, fail the stream.
  explicit WsFrameReader(std::size_t message_limit = kWsMessageLimit);
  WsFrameReader(WsFrameReader&&) noexcept;
  WsFrameReader& operator=(WsFrameReader&&) noexcept;
  ~WsFrameReader();

  // Where the next read goes, and how much of it was filled. After NeedMore
  // there is room for the rest of the frame and for a read of a useful size.
  std::span<char> free_space();
  void commit(std::size_t count);
  // Bytes read elsewhere (those that came behind the opening handshake).
  void append(std::string_view bytes);

  // Takes frames from the buffered bytes until one is for the caller or more
  // are needed. A Frame is a whole message (text checked as UTF-8), a ping
  // or a pong (its data the payload, which a pong must echo), or the peer's
  // close (its data the reason; close_code() its code). The data points
  // into the reader's own memory, followed by at least kWsDataPadding bytes
  // of defined value, and stays valid until the next call. After Failed, or
  // after a close, every call fails.
  Step next(WsFrame& frame);

  const Failure& failure() const;
  // The code of the peer's close frame; 0 when it carried none.
  std::uint16_t close_code() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoril::net
