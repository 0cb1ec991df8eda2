#include "net/ws_frame_reader.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/websocket/error.hpp>
#include <simdjson.h>

#include "base/utf8.h"
#include "net/ws_wire.h"

namespace vexmoril::net {

namespace {

namespace websocket = boost::beast::websocket;
using boost::system::error_code;

using namespace ws_wire;

// The codes a peer may send in a close frame: the registered ones (1004 is
// reserved; 1005, 1006 and 1015 stand for frames never sent) and the ranges
// for libraries, frameworks and applications.
bool is_valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

// Parsers that read ahead in blocks (simdjson among them) may read that far
// past the end of a message.
static_assert(kWsDataPadding >= simdjson::SIMDJSON_PADDING);

// The bytes read and not yet taken as frames. A read goes to the free space
// at the end; a frame taken from the front stays in place until the next
// read, so the views handed out point into it. The kWsDataPadding bytes
// behind the held ones are always defined (zero unless a read wrote them),
// and behind the capacity the allocation holds that many more, which no read
// fills: a frame at the very end is still followed by readable padding.
class InputBuffer {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024;
  // Less free space than this and the held bytes move to the front first.
  static constexpr std::size_t kLeastRead = 16 * 1024;

  InputBuffer() { clear_padding(); }

  std::string_view held() const { return {data_.get() + begin_, end_ - begin_}; }

  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room for a frame of `frame_size` bytes (whatever is known of it) and a
  // read of a useful size behind the held bytes. A buffer grown for a large
  // message shrinks back once it is no longer needed.
  void prepare(std::size_t frame_size) {
    const std::size_t held_size = end_ - begin_;
    const std::size_t wanted = std::max(frame_size, held_size + kLeastRead);
    if (wanted > capacity_ || (capacity_ > kCapacity && wanted <= kCapacity)) {
      reallocate(std::max(wanted, kCapacity));
    } else if (begin_ + wanted > capacity_) {
      std::memmove(data_.get(), data_.get() + begin_, held_size);
      begin_ = 0;
      end_ = held_size;
      clear_padding();
    }
  }

  std::span<char> free_space() { return {data_.get() + end_, capacity_ - end_}; }

  void commit(std::size_t count) {
    end_ += count;
    clear_padding();
  }

  void append(std::string_view bytes) {
    prepare(end_ - begin_ + bytes.size());
    std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
    commit(bytes.size());
  }

 private:
  void clear_padding() { std::memset(data_.get() + end_, 0, kWsDataPadding); }

  void reallocate(std::size_t capacity) {
    auto fresh = std::make_unique_for_overwrite<char[]>(capacity + kWsDataPadding);
    const std::size_t held_size = end_ - begin_;
    if (held_size != 0) std::memcpy(fresh.get(), data_.get() + begin_, held_size);
    data_ = std::move(fresh);
    capacity_ = capacity;
    begin_ = 0;
    end_ = held_size;
    clear_padding();
  }

  std::unique_ptr<char[]> data_ = std::make_unique_for_overwrite<char[]>(kCapacity + kWsDataPadding);
  std::size_t capacity_ = kCapacity;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

class WsFrameReader::Impl {
 public:
  explicit Impl(std::size_t message_limit) : message_limit_(message_limit) {}

  InputBuffer in;

  Step next(WsFrame& out) {
    if (failure_) return Step::Failed;
    for (;;) {
      const std::string_view held = in.held();
      const auto* bytes = reinterpret_cast<const unsigned char*>(held.data());
      if (held.size() < 2) return need(2);
      const bool fin = (bytes[0] & 0x80) != 0;
      const bool reserved_bits = (bytes[0] & 0x70) != 0;
      const unsigned opcode = bytes[0] & 0x0f;
      const unsigned short_length = bytes[1] & 0x7f;
      switch (opcode) {
        case kText:
        case kBinary:
          if (in_message_) return fail(websocket::error::bad_data_frame, kCloseProtocolError);
          break;
        case kContinuation:
          if (!in_message_) return fail(websocket::error::bad_continuation, kCloseProtocolError);
          break;
        case kClose:
        case kPing:
        case kPong:
          if (!fin) return fail(websocket::error::bad_control_fragment, kCloseProtocolError);
          if (short_length > 125) return fail(websocket::error::bad_control_size, kCloseProtocolError);
          break;
        default:
          return fail(websocket::error::bad_opcode, kCloseProtocolError);
      }
      // No extension was agreed on, so no reserved bit may be set.
      if (reserved_bits) return fail(websocket::error::bad_reserved_bits, kCloseProtocolError);
      if ((bytes[1] & 0x80) != 0) return fail(websocket::error::bad_masked_frame, kCloseProtocolError);

      const std::size_t header = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0);
      if (held.size() < header) return need(header);
      std::uint64_t length = short_length;
      if (short_length == 126) {
        length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
        if (length < 126) return fail(websocket::error::bad_size, kCloseProtocolError);
      } else if (short_length == 127) {
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
        // The most significant bit must be 0; a length that fits a shorter
        // form must use it.
        if ((length >> 63) != 0 || length < 65536) {
          return fail(websocket::error::bad_size, kCloseProtocolError);
        }
      }
      const std::size_t so_far = opcode == kContinuation ? message_.size() : 0;
      if (length > message_limit_ - std::min(so_far, message_limit_)) {
        return fail(websocket::error::message_too_big, kCloseTooBig);
      }
      const std::size_t frame_size = header + static_cast<std::size_t>(length);
      if (held.size() < frame_size) return need(frame_size);
      const std::string_view payload = held.substr(header, static_cast<std::size_t>(length));
      in.consume(frame_size);

      switch (opcode) {
        case kPing:
          out = WsFrame{WsFrame::Kind::Ping, payload};
          return Step::Frame;
        case kPong:
          out = WsFrame{WsFrame::Kind::Pong, payload};
          return Step::Frame;
        case kClose:
          return take_close(payload, out);
        case kContinuation: {
          message_.append(payload);
          if (!fin) continue;
          in_message_ = false;
          // The joined message ends in padding of its own, inside the text.
          const std::size_t size = message_.size();
          message_.append(kWsDataPadding, '\0');
          return take_message(std::string_view(message_.data(), size), out);
        }
        default:
          message_kind_ = opcode == kText ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
          if (fin) return take_message(payload, out);
          // The first piece of a fragmented message: the pieces are joined in
          // a buffer of their own, as they need not lie side by side.
          if (message_.capacity() > InputBuffer::kCapacity) std::string().swap(message_);
          message_.assign(payload);
          in_message_ = true;
          continue;
      }
    }
  }

  const Failure& failure() const { return *failure_; }
  std::uint16_t close_code() const { return close_code_; }

 private:
  Step need(std::size_t frame_size) {
    in.prepare(frame_size);
    return Step::NeedMore;
  }

  Step fail(websocket::error error, std::uint16_t close_code) {
    failure_ = Failure{WsError{WsErrorKind::Protocol, error_code(error).message()}, close_code};
    return Step::Failed;
  }

  Step take_message(std::string_view payload, WsFrame& out) {
    if (message_kind_ == WsFrame::Kind::Text && !is_valid_utf8(payload)) {
      return fail(websocket::error::bad_frame_payload, kCloseBadPayload);
    }
    out = WsFrame{message_kind_, payload};
    return Step::Frame;
  }

  Step take_close(std::string_view payload, WsFrame& out) {
    std::uint16_t code = 0;
    std::string_view reason = payload;  // empty, and where the padding is
    if (payload.size() == 1) return fail(websocket::error::bad_close_size, kCloseProtocolError);
    if (payload.size() >= 2) {
      code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                        static_cast<unsigned char>(payload[1]));
      if (!is_valid_close_code(code)) return fail(websocket::error::bad_close_code, kCloseProtocolError);
      reason = payload.substr(2);
      if (!is_valid_utf8(reason)) return fail(websocket::error::bad_close_payload, kCloseBadPayload);
    }
    close_code_ = code;
    // Nothing follows a close.
    failure_ = Failure{WsError{WsErrorKind::Closed, error_code(websocket::error::closed).message()}, 0};
    out = WsFrame{WsFrame::Kind::Close, reason};
    return Step::Frame;
  }

  std::size_t message_limit_;
  std::string message_;  // a fragmented message being joined
  WsFrame::Kind message_kind_ = WsFrame::Kind::Text;
  bool in_message_ = false;
  std::uint16_t close_code_ = 0;
  std::optional<Failure> failure_;
};

WsFrameReader::WsFrameReader(std::size_t message_limit)
    : impl_(std::make_unique<Impl>(message_limit)) {}
WsFrameReader::WsFrameReader(WsFrameReader&&) noexcept = default;
WsFrameReader& WsFrameReader::operator=(WsFrameReader&&) noexcept = default;
WsFrameReader::~WsFrameReader() = default;

std::span<char> WsFrameReader::free_space() { return impl_->in.free_space(); }
void WsFrameReader::commit(std::size_t count) { impl_->in.commit(count); }
void WsFrameReader::append(std::string_view bytes) { impl_->in.append(bytes); }
WsFrameReader::Step WsFrameReader::next(WsFrame& frame) { return impl_->next(frame); }
const WsFrameReader::Failure& WsFrameReader::failure() const { return impl_->failure(); }
std::uint16_t WsFrameReader::close_code() const { return impl_->close_code(); }

}  // namespace vexmoril::net
