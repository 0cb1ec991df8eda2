// The WebSocket client's frame reader as the server's bytes reach it after
// the opening handshake, read in pieces the input chooses, so that frames
// straddle reads. The first byte's low three bits give how many piece sizes
// follow, two bytes each (little-endian); the rest of the input is the
// server's bytes. The first piece is what came behind the handshake's answer,
// each later one a read (no larger than the room the reader offers); the
// bytes left after the last size are read as they fit. Messages may hold
// 4 KiB here, so that the size limit is within reach.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "net/ws_frame_reader.h"

namespace {

namespace net = vexmoril::net;

constexpr std::size_t kMessageLimit = 4 * 1024;

bool is_valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

void check(const net::WsFrame& frame) {
  switch (frame.kind) {
    case net::WsFrame::Kind::Text:
      if (!is_valid_utf8(frame.data)) __builtin_trap();
      [[fallthrough]];
    case net::WsFrame::Kind::Binary:
      if (frame.data.size() > kMessageLimit) __builtin_trap();
      break;
    case net::WsFrame::Kind::Close:
      if (frame.data.size() > 123 || !is_valid_utf8(frame.data)) __builtin_trap();
      break;
    case net::WsFrame::Kind::Ping:
      if (frame.data.size() > 125) __builtin_trap();
      break;
    case net::WsFrame::Kind::Pong:
      break;
  }
  // Read as a parser that reads ahead would: the padding must be there.
  const volatile char* after = frame.data.data() + frame.data.size();
  char sum = 0;
  for (std::size_t i = 0; i < net::kWsDataPadding; ++i) sum = static_cast<char>(sum ^ after[i]);
  (void)sum;
}

// Takes every frame the reader has; false once the stream is over.
bool take_frames(net::WsFrameReader& reader) {
  for (;;) {
    net::WsFrame frame;
    switch (reader.next(frame)) {
      case net::WsFrameReader::Step::NeedMore:
        return true;
      case net::WsFrameReader::Step::Failed:
        if (reader.failure().error.message.empty()) __builtin_trap();
        return false;
      case net::WsFrameReader::Step::Frame:
        check(frame);
        if (frame.kind == net::WsFrame::Kind::Close) return false;
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::size_t> pieces;
  std::size_t at = 1;
  for (std::size_t i = 0; i < (data[0] & 7u) && at + 2 <= size; ++i, at += 2) {
    pieces.push_back(data[at] | (std::size_t{data[at + 1]} << 8));
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + at, size - at);

  net::WsFrameReader reader(kMessageLimit);
  std::size_t piece = 0;
  const auto next_piece_size = [&] { return piece < pieces.size() ? pieces[piece++] : rest.size(); };
  const std::size_t behind_answer = std::min(next_piece_size(), rest.size());
  reader.append(rest.substr(0, behind_answer));
  rest.remove_prefix(behind_answer);
  while (take_frames(reader) && !rest.empty()) {
    const std::span<char> space = reader.free_space();
    if (space.empty()) __builtin_trap();  // NeedMore always leaves room
    const std::size_t count = std::min({next_piece_size(), rest.size(), space.size()});
    std::memcpy(space.data(), rest.data(), count);
    reader.commit(count);
    rest.remove_prefix(count);
  }
  return 0;
}
