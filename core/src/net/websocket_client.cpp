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

#ifdef _WIN32
// clang-format off
#include "platform/windows_api.h"
#include <wincrypt.h>
// clang-format on
#endif

#include "base/ascii.h"
#include "base/http_token.h"
#include "net/url.h"
#include "net/ws_frame_reader.h"
#include "net/ws_wire.h"

// The opening handshake is plain HTTP (Beast's parser reads the answer); the
// frames are written here and read by our own frame reader
// (ws_frame_reader.h). Reading them ourselves lets one socket read of many
// kilobytes serve every message it holds, without a trip through the reactor
// per message, and checks a text message's UTF-8 in one pass.

namespace vexmoril::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

BrokerError from_ws_error(const WsError& error) { return BrokerError::websocket(error.message); }

namespace {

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
  auto parts = url_parts(url, UrlReading::Exact);
  if (!parts) return std::unexpected("URL is not valid: " + parts.error());
  WsRequest request;
  request.scheme = std::move(parts->scheme);
  if (request.scheme != "ws" && request.scheme != "wss") {
    return std::unexpected("URL scheme is not ws or wss: " + std::string(url.substr(0, url.find(':'))));
  }
  if (parts->has_user_info) return std::unexpected("URL with user information is not supported");
  // The parser reads "ws:/x" and "ws:///x" as naming the host x, and an empty
  // port ("ws://h:/x") as none; a stream URL names its host, and its port
  // when it has the colon.
  const std::string_view after_scheme = url.substr(request.scheme.size());
  if (!after_scheme.starts_with("://") || after_scheme.substr(3).starts_with('/')) {
    return std::unexpected("URL has no host");
  }
  const std::string_view authority = after_scheme.substr(3, after_scheme.find_first_of("/?#", 3) - 3);
  if (authority.ends_with(':')) return std::unexpected("URL has an empty port");

  request.host = std::move(parts->host);
  if (request.host.empty()) return std::unexpected("URL has no host");
  for (unsigned char c : request.host) {
    if (!std::isalnum(c) && std::string_view("-._~%:").find(static_cast<char>(c)) ==
                                std::string_view::npos) {
      return std::unexpected("URL has an invalid host: " + request.host);
    }
  }
  if (parts->port == "0") return std::unexpected("URL has an invalid port: 0");
  request.port = parts->port.value_or(request.scheme == "wss" ? "443" : "80");
  request.target = parts->target();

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

using namespace ws_wire;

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
      finish_connection();
    } else {
      drop_connection();
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }

 private:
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
    if (auto refused = check_answer(answer->parser.get(), key, request)) {
      drop_connection();
      return std::unexpected(*refused);
    }

    // What came behind the answer is the start of the stream.
    const auto rest = answer->buffer.data();
    frames_.append(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
    return {};
  }

  static std::optional<WsError> check_answer(const http::response<http::empty_body>& answer,
                                             std::string_view key, const WsRequest& request) {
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
    return selected_without_offer(answer, request);
  }

  // The client offers no extension, and a subprotocol only when the caller's
  // request names it; an answer that selects anything else fails the
  // connection, as the protocol asks: its frames could not be read right.
  static std::optional<WsError> selected_without_offer(
      const http::response<http::empty_body>& answer, const WsRequest& request) {
    const auto refused = [](std::string_view what, std::string_view header, std::string_view value) {
      return WsError{WsErrorKind::Other,
                     fmt::format("The WebSocket handshake was answered with {} the client did not "
                                 "offer ({}: {})",
                                 what, header, value)};
    };
    constexpr std::string_view kExtensions = "Sec-WebSocket-Extensions";
    constexpr std::string_view kProtocol = "Sec-WebSocket-Protocol";
    const auto text = [](beast::string_view view) { return std::string_view(view.data(), view.size()); };
    if (const auto [first, last] = answer.equal_range(http::field::sec_websocket_extensions);
        first != last) {
      return refused("an extension", kExtensions, text(first->value()));
    }
    std::vector<std::string_view> offered;
    for (const auto& [name, value] : request.headers) {
      if (!iequals_ascii(name, kProtocol)) continue;
      for (const auto protocol : http::token_list{value}) offered.push_back(text(protocol));
    }
    const auto [first, last] = answer.equal_range(http::field::sec_websocket_protocol);
    for (auto field = first; field != last; ++field) {
      const std::string_view value = text(field->value());
      // One subprotocol at most, and one the request offered.
      if (field != first || std::ranges::find(offered, trim_ascii_space(value)) == offered.end()) {
        return refused("a subprotocol", kProtocol, value);
      }
    }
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
        switch (frames_.next(frame)) {
          case WsFrameReader::Step::Frame:
            return taken(frame);
          case WsFrameReader::Step::Failed:
            return failed();
          case WsFrameReader::Step::NeedMore:
            break;
        }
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
    const std::span<char> space = frames_.free_space();
    stream_.async_read_some(asio::buffer(space.data(), space.size()),
                            [this](const error_code& error, std::size_t size) {
                              read_pending_ = false;
                              read_error_ = error;
                              frames_.commit(size);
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

  // What a frame the reader took asks of the client: a ping is answered, the
  // server's close too (with its code, as the protocol asks), and then the
  // connection goes at once rather than after the server closes it.
  std::expected<WsFrame, WsError> taken(WsFrame frame) {
    switch (frame.kind) {
      case WsFrame::Kind::Ping:
        queue_frame(kPong, frame.data);
        flush();
        frame.data = {};
        break;
      case WsFrame::Kind::Pong:
        frame.data = {};
        break;
      case WsFrame::Kind::Close: {
        const std::uint16_t code = frames_.close_code();
        send_close(code == 0 ? kCloseNormal : code);
        finish_connection();
        dead_ = frames_.failure().error;
        break;
      }
      default:
        break;
    }
    return frame;
  }

  // A server that breaks the protocol is told why, as far as the socket
  // takes it at once, and the connection goes.
  std::unexpected<WsError> failed() {
    const WsFrameReader::Failure& failure = frames_.failure();
    send_close(failure.close_code);
    finish_connection();
    dead_ = failure.error;
    return std::unexpected(*dead_);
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

  // Ends the connection behind a close frame without resetting it under that
  // frame: a socket closed with bytes unread makes the system send a reset,
  // which may overtake the frame or make the server drop it. So the sending
  // side is shut down behind the frame and what has already come is read
  // away (nothing waits for more) before the socket closes.
  void finish_connection() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    discard_received();
    drop_connection();
  }

  void discard_received() {
    // A peer that keeps sending does not keep the client here.
    constexpr std::size_t kMostDiscarded = 4 * 1024 * 1024;
    error_code ec;
    socket().non_blocking(true, ec);
    std::array<char, 16 * 1024> scratch;
    for (std::size_t discarded = 0; !ec && discarded < kMostDiscarded;) {
      discarded += socket().read_some(asio::buffer(scratch), ec);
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
  WsFrameReader frames_;
  bool read_pending_ = false;
  error_code read_error_;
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
#ifdef _WIN32
    // The system's roots alone, as the HTTP agent trusts them (OpenSSL's own
    // default folder is not the system's on Windows).
    add_windows_roots(*context);
#else
    context->set_default_verify_paths(ec);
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
