#include "net/websocket_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <span>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#ifdef _MSC_VER
#pragma comment(lib, "crypt32")
#endif
#endif

#include "base/ascii.h"
#include "base/http_token.h"

// The opening handshake is plain HTTP (Beast's parser reads the answer); the
// frames are read and written here. Reading them ourselves lets one socket
// read of many kilobytes serve every message it holds, without a trip
// through the reactor per message, and checks a text message's UTF-8 in one
// pass.

namespace vexmoril::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

BrokerError from_ws_error(const WsError& error) { return BrokerError::websocket(error.message); }

namespace {

bool is_valid_target_char(unsigned char c) { return c > 0x20 && c != 0x7f; }

// The handshake headers the client writes itself.
bool is_handshake_header(std::string_view name) {
  for (std::string_view own :
       {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}) {
    if (iequals_ascii(name, own)) return true;
  }
  return false;
}

WsError to_ws_error(const error_code& ec) {
  WsErrorKind kind = WsErrorKind::Other;
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
      ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated) {
    kind = WsErrorKind::Closed;
  } else if (ec == websocket::condition::protocol_violation) {
    kind = WsErrorKind::Protocol;
  }
  return WsError{kind, ec.message()};
}

std::unexpected<WsError> ws_fail(const error_code& ec) { return std::unexpected(to_ws_error(ec)); }

std::unexpected<WsError> ws_fail(WsErrorKind kind, std::string text) {
  return std::unexpected(WsError{kind, std::move(text)});
}

}  // namespace

std::optional<std::string> WsRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<WsRequest, std::string> build_ws_request(
    std::string_view url, std::vector<std::pair<std::string, std::string>> headers) {
  WsRequest request;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("URL has no scheme");
  request.scheme = to_lower_ascii(url.substr(0, scheme_end));
  if (request.scheme != "ws" && request.scheme != "wss") {
    return std::unexpected("URL scheme is not ws or wss: " + std::string(url.substr(0, scheme_end)));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("URL with user information is not supported");
  }

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("URL has an unclosed IPv6 host");
    request.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected("URL has an invalid host");
      port_text = after.substr(1);
      if (port_text.empty()) return std::unexpected("URL has an empty port");
    }
  } else {
    const auto colon = authority.find(':');
    request.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::unexpected("URL has an empty port");
    }
  }
  if (request.host.empty()) return std::unexpected("URL has no host");
  for (unsigned char c : request.host) {
    if (!std::isalnum(c) && std::string_view("-._~%:").find(static_cast<char>(c)) ==
                                std::string_view::npos) {
      return std::unexpected("URL has an invalid host: " + request.host);
    }
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::ranges::all_of(port_text, [](unsigned char c) {
          return std::isdigit(c);
        }) || std::stoul(std::string(port_text)) == 0 ||
        std::stoul(std::string(port_text)) > 65535) {
      return std::unexpected("URL has an invalid port: " + std::string(port_text));
    }
    request.port = std::string(port_text);
  } else {
    request.port = request.scheme == "wss" ? "443" : "80";
  }

  if (const auto fragment = target.find('#'); fragment != std::string_view::npos) {
    target = target.substr(0, fragment);
  }
  if (!std::ranges::all_of(target, is_valid_target_char)) {
    return std::unexpected("URL holds a character that is not allowed in it");
  }
  request.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);

  for (const auto& [name, value] : headers) {
    if (!is_http_token(name)) {
      return std::unexpected("invalid HTTP header name: " + name);
    }
    if (!is_safe_header_value(value)) {
      return std::unexpected("invalid HTTP header value for " + name);
    }
  }
  request.headers = std::move(headers);
  return request;
}

namespace {

using Clock = std::chrono::steady_clock;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using TlsStream = asio::ssl::stream<Socket>;

// Frame opcodes and the close codes this client sends.
enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseBadPayload = 1007;
constexpr std::uint16_t kCloseTooBig = 1009;

// The codes a peer may send in a close frame.
bool is_valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

// Parsers that read ahead in blocks (simdjson among them) may read that far
// past the end of a message.
static_assert(kWsDataPadding >= simdjson::SIMDJSON_PADDING);

bool is_valid_utf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

// The opening key and the masking keys, from the system's random source.
// Not OpenSSL's generator: the reader thread may still answer a ping while
// the process runs its exit handlers, and OpenSSL frees its generator there.
void random_bytes(std::random_device& device, std::span<unsigned char> out) {
  for (std::size_t at = 0; at < out.size(); at += 4) {
    const unsigned int word = device();
    for (std::size_t i = 0; i < 4 && at + i < out.size(); ++i) {
      out[at + i] = static_cast<unsigned char>(word >> (8 * i));
    }
  }
}

std::string base64(std::span<const unsigned char> bytes) {
  std::string text(beast::detail::base64::encoded_size(bytes.size()), '\0');
  text.resize(beast::detail::base64::encode(text.data(), bytes.data(), bytes.size()));
  return text;
}

// Beast's own SHA-1 and Base64, which need no OpenSSL: its digests would load
// their provider machinery (half a megabyte of memory) into a process that may
// not use TLS at all.
std::string accept_value(std::string_view key) {
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}

std::string seconds_text(Clock::duration duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

WsError protocol_error(websocket::error code) {
  return WsError{WsErrorKind::Protocol, error_code(code).message()};
}

// The bytes read from the socket and not yet taken as frames. A socket read
// goes to the free space at the end; a frame taken from the front stays in
// place until the next read, so the views handed out point into it.
class InputBuffer {
 public:
  // Behind the capacity the allocation holds kWsDataPadding more bytes, which
  // no read fills: a frame at the very end of the held bytes is still
  // followed by that many readable bytes.
  static constexpr std::size_t kCapacity = 64 * 1024;
  // Less free space than this and the held bytes move to the front first.
  static constexpr std::size_t kLeastRead = 16 * 1024;

  std::string_view held() const { return {data_.get() + begin_, end_ - begin_}; }

  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room for a frame of `frame_size` bytes (whatever is known of it) and a
  // socket read of a useful size behind the held bytes. A buffer grown for a
  // large message shrinks back once it is no longer needed.
  void prepare(std::size_t frame_size) {
    const std::size_t held_size = end_ - begin_;
    const std::size_t wanted = std::max(frame_size, held_size + kLeastRead);
    if (wanted > capacity_ || (capacity_ > kCapacity && wanted <= kCapacity)) {
      reallocate(std::max(wanted, kCapacity));
    } else if (begin_ + wanted > capacity_) {
      std::memmove(data_.get(), data_.get() + begin_, held_size);
      begin_ = 0;
      end_ = held_size;
    }
  }

  asio::mutable_buffer free_space() { return {data_.get() + end_, capacity_ - end_}; }
  void commit(std::size_t count) { end_ += count; }

  void append(std::string_view bytes) {
    prepare(end_ - begin_ + bytes.size());
    std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
  }

 private:
  void reallocate(std::size_t capacity) {
    auto fresh = std::make_unique_for_overwrite<char[]>(capacity + kWsDataPadding);
    const std::size_t held_size = end_ - begin_;
    if (held_size != 0) std::memcpy(fresh.get(), data_.get() + begin_, held_size);
    data_ = std::move(fresh);
    capacity_ = capacity;
    begin_ = 0;
    end_ = held_size;
  }

  std::unique_ptr<char[]> data_ = std::make_unique_for_overwrite<char[]>(kCapacity + kWsDataPadding);
  std::size_t capacity_ = kCapacity;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The outcome of an operation that may outlive the wait for it: its handler
// shares the record, so a late completion writes to live memory.
struct Outcome {
  bool done = false;
  error_code error;
};

}  // namespace

// The io_context comes first so that it outlives the streams built on it.
class WebSocketClient::Impl {
 public:
  virtual ~Impl() = default;

  virtual std::expected<WsFrame, WsError> read() = 0;
  virtual std::expected<void, WsError> write_text(std::string_view text) = 0;
  virtual std::expected<void, WsError> close() = 0;

  std::optional<Duration> read_timeout;

 protected:
  asio::io_context ioc_{1};
};

namespace {

template <class Stream>
class Session final : public WebSocketClient::Impl {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Session()
    requires(!kTls)
      : stream_(ioc_.get_executor()) {}

  explicit Session(std::unique_ptr<asio::ssl::context> tls)
    requires(kTls)
      : tls_(std::move(tls)), stream_(ioc_.get_executor(), *tls_) {}

  ~Session() override {
    error_code ignored;
    socket().close(ignored);
  }

  std::expected<void, WsError> open(const WsRequest& request, const WsConnectOptions& options) {
    error_code ec;
    tcp::resolver resolver(ioc_);
    const auto endpoints = resolver.resolve(request.host, request.port, ec);
    if (ec) return ws_fail(ec);
    asio::connect(socket(), endpoints, ec);
    if (ec) return ws_fail(ec);

    const auto deadline = Clock::now() + options.handshake_timeout;
    if constexpr (kTls) {
      error_code address_ec;
      asio::ip::make_address(request.host, address_ec);
      // Server name indication carries host names only, never addresses.
      if (address_ec && !SSL_set_tlsext_host_name(stream_.native_handle(), request.host.c_str())) {
        return ws_fail(
            error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      stream_.set_verify_callback(asio::ssl::host_name_verification(request.host));
      auto shaken = std::make_shared<Outcome>();
      stream_.async_handshake(asio::ssl::stream_base::client, [shaken](const error_code& error) {
        shaken->done = true;
        shaken->error = error;
      });
      if (!run_until([&] { return shaken->done; }, deadline)) {
        return handshake_timed_out(options.handshake_timeout);
      }
      if (shaken->error) return ws_fail(shaken->error);
    }
    return upgrade(request, deadline, options.handshake_timeout);
  }

  std::expected<WsFrame, WsError> read() override {
    try {
      return read_frame();
    } catch (const std::exception& e) {
      // Nothing here throws but the allocator; the stream then ends as on a
      // failed read.
      drop_connection();
      dead_ = WsError{WsErrorKind::Other, e.what()};
      return std::unexpected(*dead_);
    }
  }

  std::expected<void, WsError> write_text(std::string_view text) override {
    try {
      if (dead_) return std::unexpected(*dead_);
      if (write_error_) return ws_fail(write_error_);
      queue_frame(kText, text);
      flush();
      run_until([&] { return (!write_pending_ && queued_.empty()) || write_error_; },
                std::nullopt);
      if (write_error_) return ws_fail(write_error_);
      if (write_pending_ || !queued_.empty()) return ws_fail(WsErrorKind::Other, "write stalled");
      return {};
    } catch (const std::exception& e) {
      return ws_fail(WsErrorKind::Other, e.what());
    }
  }

  std::expected<void, WsError> close() override {
    if (closed_by_us_) return {};
    closed_by_us_ = true;
    std::optional<WsError> failure = dead_;
    if (!dead_) {
      try {
        send_close(0);
      } catch (const std::exception& e) {
        failure = WsError{WsErrorKind::Other, e.what()};
      }
      if (write_error_) failure = to_ws_error(write_error_);
      dead_ = WsError{WsErrorKind::Closed, "the connection was closed by this side"};
    }
    drop_connection();
    if (failure) return std::unexpected(*failure);
    return {};
  }

 private:
  enum class Step { Frame, NeedMore, Failed };
  enum class Wait { Done, TimedOut, Stalled };

  Socket& socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // ---- opening ----

  std::expected<void, WsError> upgrade(const WsRequest& request, Clock::time_point deadline,
                                       Clock::duration bound) {
    std::array<unsigned char, 16> nonce{};
    random_bytes(random_, nonce);
    const std::string key = base64(nonce);
    auto text = std::make_shared<std::string>();
    *text = "GET " + request.target + " HTTP/1.1\r\nHost: " +
            request.header("Host").value_or(request.host) +
            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13"
            "\r\nSec-WebSocket-Key: " +
            key + "\r\n";
    for (const auto& [name, value] : request.headers) {
      if (!is_handshake_header(name)) *text += name + ": " + value + "\r\n";
    }
    *text += "\r\n";

    auto written = std::make_shared<Outcome>();
    asio::async_write(stream_, asio::buffer(*text),
                      [written, text](const error_code& error, std::size_t) {
                        written->done = true;
                        written->error = error;
                      });
    if (!run_until([&] { return written->done; }, deadline)) return handshake_timed_out(bound);
    if (written->error) return ws_fail(written->error);

    struct Answer {
      beast::flat_buffer buffer;
      http::response_parser<http::empty_body> parser;
      Outcome outcome;
    };
    auto answer = std::make_shared<Answer>();
    http::async_read_header(stream_, answer->buffer, answer->parser,
                            [answer](const error_code& error, std::size_t) {
                              answer->outcome.done = true;
                              answer->outcome.error = error;
                            });
    if (!run_until([&] { return answer->outcome.done; }, deadline)) {
      return handshake_timed_out(bound);
    }
    if (answer->outcome.error) return ws_fail(answer->outcome.error);
    if (auto refused = check_answer(answer->parser.get(), key)) return std::unexpected(*refused);

    // What came behind the answer is the start of the stream.
    const auto rest = answer->buffer.data();
    in_.append(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
    return {};
  }

  static std::optional<WsError> check_answer(const http::response<http::empty_body>& answer,
                                             std::string_view key) {
    const auto refused = [](websocket::error code) {
      return WsError{WsErrorKind::Other, error_code(code).message()};
    };
    if (answer.result() != http::status::switching_protocols) {
      return refused(websocket::error::upgrade_declined);
    }
    if (answer.version() != 11) return refused(websocket::error::bad_http_version);
    const auto connection = answer.find(http::field::connection);
    if (connection == answer.end()) return refused(websocket::error::no_connection);
    if (!http::token_list{connection->value()}.exists("upgrade")) {
      return refused(websocket::error::no_connection_upgrade);
    }
    const auto upgrade = answer.find(http::field::upgrade);
    if (upgrade == answer.end()) return refused(websocket::error::no_upgrade);
    if (!http::token_list{upgrade->value()}.exists("websocket")) {
      return refused(websocket::error::no_upgrade_websocket);
    }
    const auto accept = answer.find(http::field::sec_websocket_accept);
    if (accept == answer.end()) return refused(websocket::error::no_sec_accept);
    if (accept->value() != accept_value(key)) return refused(websocket::error::bad_sec_accept);
    return std::nullopt;
  }

  std::unexpected<WsError> handshake_timed_out(Clock::duration bound) {
    drop_connection();
    return ws_fail(WsErrorKind::Other,
                   "The WebSocket handshake timed out: the server did not answer within " +
                       seconds_text(bound));
  }

  // ---- reading ----

  std::expected<WsFrame, WsError> read_frame() {
    std::optional<Clock::time_point> deadline;
    bool deadline_taken = false;
    for (;;) {
      if (!read_pending_) {
        if (dead_) return std::unexpected(*dead_);
        WsFrame frame;
        std::size_t needed = 0;
        const Step step = take_frame(frame, needed);
        if (step == Step::Frame) return frame;
        if (step == Step::Failed) return std::unexpected(*dead_);
        in_.prepare(needed);
        start_read();
      }
      if (!deadline_taken) {
        deadline_taken = true;
        if (read_timeout) deadline = Clock::now() + *read_timeout;
      }
      switch (wait_for_read(deadline)) {
        case Wait::Done:
          break;
        case Wait::TimedOut:
          // The read stays pending: what it brings is taken by the next call.
          return ws_fail(WsErrorKind::TimedOut, "read timed out");
        case Wait::Stalled:
          return ws_fail(WsErrorKind::Other, "read stalled");
      }
      if (read_error_) {
        drop_connection();
        dead_ = to_ws_error(read_error_);
        return std::unexpected(*dead_);
      }
    }
  }

  void start_read() {
    read_pending_ = true;
    stream_.async_read_some(in_.free_space(), [this](const error_code& error, std::size_t size) {
      read_pending_ = false;
      read_error_ = error;
      in_.commit(size);
    });
  }

  Wait wait_for_read(std::optional<Clock::time_point> deadline) {
    // Handlers already due run first, so that data that has arrived is never
    // reported as a time-out.
    while (read_pending_ && poll_one()) {
    }
    while (read_pending_) {
      if (ioc_.stopped()) ioc_.restart();
      const std::size_t ran = deadline ? ioc_.run_one_until(*deadline) : ioc_.run_one();
      if (ran != 0 || !read_pending_) continue;
      if (ioc_.stopped()) return Wait::Stalled;
      if (deadline && Clock::now() >= *deadline) return Wait::TimedOut;
    }
    return Wait::Done;
  }

  // Takes frames from the buffered bytes until one is for the caller (a whole
  // message, a control frame) or more bytes are needed: `needed` is then the
  // size of the frame so far as its header tells it.
  Step take_frame(WsFrame& out, std::size_t& needed) {
    for (;;) {
      const std::string_view held = in_.held();
      const auto* bytes = reinterpret_cast<const unsigned char*>(held.data());
      if (held.size() < 2) {
        needed = 2;
        return Step::NeedMore;
      }
      const bool fin = (bytes[0] & 0x80) != 0;
      const bool reserved_bits = (bytes[0] & 0x70) != 0;
      const unsigned opcode = bytes[0] & 0x0f;
      const unsigned short_length = bytes[1] & 0x7f;
      switch (opcode) {
        case kText:
        case kBinary:
          if (in_message_) return fail_stream(websocket::error::bad_data_frame, kCloseProtocolError);
          break;
        case kContinuation:
          if (!in_message_) {
            return fail_stream(websocket::error::bad_continuation, kCloseProtocolError);
          }
          break;
        case kClose:
        case kPing:
        case kPong:
          if (!fin) return fail_stream(websocket::error::bad_control_fragment, kCloseProtocolError);
          if (short_length > 125) {
            return fail_stream(websocket::error::bad_control_size, kCloseProtocolError);
          }
          break;
        default:
          return fail_stream(websocket::error::bad_opcode, kCloseProtocolError);
      }
      // No extension was agreed on, so no reserved bit may be set.
      if (reserved_bits) return fail_stream(websocket::error::bad_reserved_bits, kCloseProtocolError);
      if ((bytes[1] & 0x80) != 0) {
        return fail_stream(websocket::error::bad_masked_frame, kCloseProtocolError);
      }

      const std::size_t header = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0);
      if (held.size() < header) {
        needed = header;
        return Step::NeedMore;
      }
      std::uint64_t length = short_length;
      if (short_length == 126) {
        length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
        if (length < 126) return fail_stream(websocket::error::bad_size, kCloseProtocolError);
      } else if (short_length == 127) {
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
        if (length < 65536) return fail_stream(websocket::error::bad_size, kCloseProtocolError);
      }
      const std::size_t so_far = opcode == kContinuation ? message_.size() : 0;
      if (length > kWsMessageLimit - so_far) {
        return fail_stream(websocket::error::message_too_big, kCloseTooBig);
      }
      const std::size_t frame_size = header + static_cast<std::size_t>(length);
      if (held.size() < frame_size) {
        needed = frame_size;
        return Step::NeedMore;
      }
      const std::string_view payload = held.substr(header, static_cast<std::size_t>(length));
      in_.consume(frame_size);

      switch (opcode) {
        case kPing:
          queue_frame(kPong, payload);
          flush();
          out = WsFrame{WsFrame::Kind::Ping, {}};
          return Step::Frame;
        case kPong:
          out = WsFrame{WsFrame::Kind::Pong, {}};
          return Step::Frame;
        case kClose:
          return take_close(payload, out);
        case kContinuation:
          message_.append(payload);
          if (!fin) continue;
          in_message_ = false;
          // The string's own room serves as the padding behind the data.
          message_.reserve(message_.size() + kWsDataPadding);
          return take_message(message_, out);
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

  Step take_message(std::string_view payload, WsFrame& out) {
    if (message_kind_ == WsFrame::Kind::Text && !is_valid_utf8(payload)) {
      return fail_stream(websocket::error::bad_frame_payload, kCloseBadPayload);
    }
    out = WsFrame{message_kind_, payload};
    return Step::Frame;
  }

  Step take_close(std::string_view payload, WsFrame& out) {
    std::uint16_t code = 0;
    std::string_view reason;
    if (payload.size() == 1) return fail_stream(websocket::error::bad_close_size, kCloseProtocolError);
    if (payload.size() >= 2) {
      code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                        static_cast<unsigned char>(payload[1]));
      if (!is_valid_close_code(code)) {
        return fail_stream(websocket::error::bad_close_code, kCloseProtocolError);
      }
      reason = payload.substr(2);
      if (!is_valid_utf8(reason)) {
        return fail_stream(websocket::error::bad_close_payload, kCloseBadPayload);
      }
    }
    // The close is answered, as the protocol asks, with the peer's code; then
    // the connection goes at once rather than after the peer closes it.
    send_close(code == 0 ? kCloseNormal : code);
    drop_connection();
    dead_ = to_ws_error(websocket::error::closed);
    out = WsFrame{WsFrame::Kind::Close, reason};
    return Step::Frame;
  }

  // A peer that breaks the protocol is told why, as far as the socket takes
  // it at once, and the connection is dropped.
  Step fail_stream(websocket::error error, std::uint16_t close_code) {
    send_close(close_code);
    drop_connection();
    dead_ = protocol_error(error);
    return Step::Failed;
  }

  // ---- writing ----

  // Frames from the client are masked, with a fresh key each.
  void queue_frame(Opcode opcode, std::string_view payload) {
    const std::size_t size = payload.size();
    queued_.push_back(static_cast<char>(0x80 | opcode));
    if (size < 126) {
      queued_.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xffff) {
      queued_.push_back(static_cast<char>(0x80 | 126));
      for (int shift = 8; shift >= 0; shift -= 8) queued_.push_back(static_cast<char>(size >> shift));
    } else {
      queued_.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) {
        queued_.push_back(static_cast<char>(static_cast<std::uint64_t>(size) >> shift));
      }
    }
    std::array<unsigned char, 4> mask{};
    random_bytes(random_, mask);
    queued_.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    const std::size_t start = queued_.size();
    queued_.append(payload);
    for (std::size_t i = 0; i < size; ++i) queued_[start + i] ^= static_cast<char>(mask[i % 4]);
  }

  // One write is on its way at a time; frames queued meanwhile follow it.
  void flush() {
    if (write_pending_ || queued_.empty() || write_error_) return;
    writing_.swap(queued_);
    queued_.clear();
    write_pending_ = true;
    asio::async_write(stream_, asio::buffer(writing_), [this](const error_code& error, std::size_t) {
      write_pending_ = false;
      writing_.clear();
      if (error) {
        write_error_ = error;
        return;
      }
      flush();
    });
  }

  // A close frame (without payload when code is 0), written as far as the
  // socket takes it now: nothing waits for a slow peer.
  void send_close(std::uint16_t code) {
    if (close_sent_ || write_error_) return;
    close_sent_ = true;
    if (code == 0) {
      queue_frame(kClose, {});
    } else {
      const std::array<char, 2> payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
      queue_frame(kClose, std::string_view(payload.data(), payload.size()));
    }
    flush();
    while ((write_pending_ || !queued_.empty()) && !write_error_ && poll_one()) {
    }
  }

  void drop_connection() {
    error_code ignored;
    socket().close(ignored);
    // The aborted operations finish now rather than at destruction.
    ioc_.restart();
    ioc_.poll();
  }

  // ---- the I/O context ----

  bool poll_one() {
    if (ioc_.stopped()) ioc_.restart();
    return ioc_.poll_one() > 0;
  }

  // Runs handlers until `done` holds, the deadline passes or nothing is left
  // to wait for; tells whether `done` holds.
  template <class Done>
  bool run_until(Done done, std::optional<Clock::time_point> deadline) {
    while (!done()) {
      if (ioc_.stopped()) ioc_.restart();
      const std::size_t ran = deadline ? ioc_.run_one_until(*deadline) : ioc_.run_one();
      if (ran != 0) continue;
      if (ioc_.stopped()) break;
      if (deadline && Clock::now() >= *deadline) break;
    }
    return done();
  }

  std::unique_ptr<asio::ssl::context> tls_;  // before the stream that uses it
  Stream stream_;
  InputBuffer in_;
  bool read_pending_ = false;
  error_code read_error_;
  std::string message_;  // a fragmented message being joined
  WsFrame::Kind message_kind_ = WsFrame::Kind::Text;
  bool in_message_ = false;
  std::string queued_;   // frames waiting for the write on its way
  std::string writing_;  // the bytes of that write
  bool write_pending_ = false;
  error_code write_error_;
  bool close_sent_ = false;
  bool closed_by_us_ = false;
  std::random_device random_;
  std::optional<WsError> dead_;
};

std::optional<std::string> ca_file_from_environment() {
  const char* value = std::getenv("SSL_CERT_FILE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

#ifdef _WIN32
// OpenSSL knows no Windows certificate store: copy its roots in.
void add_windows_roots(asio::ssl::context& context) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* x509_store = SSL_CTX_get_cert_store(context.native_handle());
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 != nullptr) {
      X509_STORE_add_cert(x509_store, x509);
      X509_free(x509);
    }
  }
  CertCloseStore(store, 0);
}
#endif

std::expected<std::unique_ptr<asio::ssl::context>, WsError> make_tls_context(
    const WsConnectOptions& options) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  const auto ca_file = options.ca_file ? options.ca_file : ca_file_from_environment();
  if (ca_file) {
    context->load_verify_file(*ca_file, ec);
  } else {
    context->set_default_verify_paths(ec);
#ifdef _WIN32
    add_windows_roots(*context);
#endif
  }
  if (ec) return ws_fail(ec);
  return context;
}

}  // namespace

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::WebSocketClient(WebSocketClient&&) noexcept = default;
WebSocketClient& WebSocketClient::operator=(WebSocketClient&&) noexcept = default;
WebSocketClient::~WebSocketClient() = default;

std::expected<WebSocketClient, WsError> WebSocketClient::connect(const WsRequest& request,
                                                                 const WsConnectOptions& options) {
  try {
    if (request.scheme == "wss") {
      auto context = make_tls_context(options);
      if (!context) return std::unexpected(context.error());
      auto session = std::make_unique<Session<TlsStream>>(std::move(*context));
      if (auto opened = session->open(request, options); !opened) {
        return std::unexpected(opened.error());
      }
      return WebSocketClient(std::move(session));
    }
    if (request.scheme != "ws") {
      return ws_fail(WsErrorKind::Other, "URL scheme is not ws or wss: " + request.scheme);
    }
    auto session = std::make_unique<Session<Socket>>();
    if (auto opened = session->open(request, options); !opened) return std::unexpected(opened.error());
    return WebSocketClient(std::move(session));
  } catch (const std::exception& e) {
    return ws_fail(WsErrorKind::Other, e.what());
  }
}

void WebSocketClient::set_read_timeout(std::optional<Duration> timeout) {
  impl_->read_timeout = timeout;
}

std::optional<WebSocketClient::Duration> WebSocketClient::read_timeout() const {
  return impl_->read_timeout;
}

std::expected<WsFrame, WsError> WebSocketClient::read() { return impl_->read(); }

std::expected<void, WsError> WebSocketClient::write_text(std::string_view text) {
  return impl_->write_text(text);
}

std::expected<void, WsError> WebSocketClient::close() { return impl_->close(); }

}  // namespace vexmoril::net
