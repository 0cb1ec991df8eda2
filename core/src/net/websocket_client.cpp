#include "net/websocket_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#ifdef _MSC_VER
#pragma comment(lib, "crypt32")
#endif
#endif

#include "base/text.h"

namespace vexmoril::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

BrokerError from_ws_error(const WsError& error) { return BrokerError::websocket(error.message); }

namespace {


bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// A header value may hold visible characters, blanks and tabs, and bytes of
// UTF-8 sequences; a line break or another control character would let the
// value end the header early.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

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

// How long close() lets the close exchange run before the connection is dropped.
constexpr auto kCloseGrace = std::chrono::milliseconds(250);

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
    if (name.empty() || !std::ranges::all_of(name, [](unsigned char c) { return is_token_char(c); })) {
      return std::unexpected("invalid HTTP header name: " + name);
    }
    if (!is_valid_header_value(value)) {
      return std::unexpected("invalid HTTP header value for " + name);
    }
  }
  request.headers = std::move(headers);
  return request;
}

// The io_context comes first so that it outlives the streams built on it.
class WebSocketClient::Impl {
 public:
  virtual ~Impl() = default;

  virtual std::expected<WsMessage, WsError> read() = 0;
  virtual std::expected<void, WsError> write_text(std::string_view text) = 0;
  virtual std::expected<void, WsError> close() = 0;

  std::optional<Duration> read_timeout;

 protected:
  asio::io_context ioc_;
};

namespace {

struct Outcome {
  bool done = false;
  error_code error;
};

template <class Next>
class Session final : public WebSocketClient::Impl {
 public:
  template <class... Args>
  explicit Session(std::unique_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(ioc_, std::forward<Args>(args)...) {
    // Pings are answered by the stream itself; they are reported to the reader
    // so that its silence timer starts again, as it would on any frame.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) controls_.push_back(WsMessage::Kind::Ping);
      if (kind == websocket::frame_type::pong) controls_.push_back(WsMessage::Kind::Pong);
    });
  }

  ~Session() override {
    ws_.control_callback();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  websocket::stream<Next>& ws() { return ws_; }

  std::expected<WsMessage, WsError> read() override {
    if (auto control = take_control()) return *control;
    if (!read_done_ && dead_) return std::unexpected(*dead_);
    if (!read_done_ && !read_pending_) start_read();

    const auto deadline = read_timeout
                              ? std::optional(std::chrono::steady_clock::now() + *read_timeout)
                              : std::nullopt;
    // Handlers already due run first, so a message that has arrived is never
    // reported as a time-out.
    while (!read_done_ && controls_.empty() && poll_one()) {
    }
    while (!read_done_ && controls_.empty()) {
      if (ioc_.stopped()) ioc_.restart();
      const std::size_t ran = deadline ? ioc_.run_one_until(*deadline) : ioc_.run_one();
      if (ran == 0) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
          return ws_fail(WsErrorKind::TimedOut, "read timed out");
        }
        if (ioc_.stopped()) break;
      }
    }
    if (auto control = take_control()) return *control;
    if (!read_done_) return ws_fail(WsErrorKind::Other, "read stalled");

    read_done_ = false;
    if (read_error_) {
      const error_code ec = std::exchange(read_error_, {});
      dead_ = to_ws_error(ec);
      if (ec == websocket::error::closed) {
        return WsMessage{WsMessage::Kind::Close, std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
      }
      return std::unexpected(*dead_);
    }
    WsMessage message{ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                      beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    return message;
  }

  std::expected<void, WsError> write_text(std::string_view text) override {
    if (dead_) return std::unexpected(*dead_);
    auto outcome = std::make_shared<Outcome>();
    ws_.text(true);
    ws_.async_write(asio::buffer(text.data(), text.size()),
                    [outcome](const error_code& ec, std::size_t) {
                      outcome->done = true;
                      outcome->error = ec;
                    });
    run_until([&] { return outcome->done; }, std::nullopt);
    if (!outcome->done) return ws_fail(WsErrorKind::Other, "write stalled");
    if (outcome->error) return ws_fail(outcome->error);
    return {};
  }

  std::expected<void, WsError> close() override {
    if (closed_by_us_) return {};
    closed_by_us_ = true;
    std::optional<WsError> failure = dead_;
    if (!dead_) {
      auto outcome = std::make_shared<Outcome>();
      ws_.async_close(websocket::close_reason(websocket::close_code::none),
                      [outcome](const error_code& ec) {
                        outcome->done = true;
                        outcome->error = ec;
                      });
      run_until([&] { return outcome->done; }, std::chrono::steady_clock::now() + kCloseGrace);
      if (outcome->done && outcome->error) failure = to_ws_error(outcome->error);
      dead_ = WsError{WsErrorKind::Closed, "the connection was closed by this side"};
    }
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    // Let the aborted operations finish now rather than at destruction.
    ioc_.restart();
    ioc_.poll();
    if (failure) return std::unexpected(*failure);
    return {};
  }

 private:
  std::optional<WsMessage> take_control() {
    if (controls_.empty()) return std::nullopt;
    WsMessage message{controls_.front(), {}};
    controls_.pop_front();
    return message;
  }

  bool poll_one() {
    if (ioc_.stopped()) ioc_.restart();
    return ioc_.poll_one() > 0;
  }

  void start_read() {
    read_pending_ = true;
    ws_.async_read(buffer_, [this](const error_code& ec, std::size_t) {
      read_pending_ = false;
      read_done_ = true;
      read_error_ = ec;
    });
  }

  template <class Done>
  void run_until(Done done, std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (!done()) {
      if (ioc_.stopped()) ioc_.restart();
      const std::size_t ran = deadline ? ioc_.run_one_until(*deadline) : ioc_.run_one();
      if (ran == 0) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return;
        if (ioc_.stopped()) return;
      }
    }
  }

  std::unique_ptr<asio::ssl::context> tls_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::deque<WsMessage::Kind> controls_;
  bool read_pending_ = false;
  bool read_done_ = false;
  error_code read_error_;
  std::optional<WsError> dead_;
  bool closed_by_us_ = false;
};

using PlainSession = Session<tcp::socket>;
using TlsSession = Session<asio::ssl::stream<tcp::socket>>;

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

template <class Ws>
std::expected<void, WsError> open_handshake(Ws& ws, const WsRequest& request) {
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& header : request.headers) {
    if (!is_handshake_header(header.first)) extra.push_back(header);
  }
  ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : extra) req.set(name, value);
  }));
  ws.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});

  std::string host = request.header("Host").value_or(request.host);
  error_code ec;
  websocket::response_type response;
  ws.handshake(response, host, request.target, ec);
  if (ec) return ws_fail(ec);
  return {};
}

}  // namespace

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::WebSocketClient(WebSocketClient&&) noexcept = default;
WebSocketClient& WebSocketClient::operator=(WebSocketClient&&) noexcept = default;
WebSocketClient::~WebSocketClient() = default;

std::expected<WebSocketClient, WsError> WebSocketClient::connect(const WsRequest& request,
                                                                 const WsConnectOptions& options) {
  error_code ec;
  if (request.scheme == "wss") {
    auto context = make_tls_context(options);
    if (!context) return std::unexpected(context.error());
    asio::ssl::context& tls = **context;
    auto session = std::make_unique<TlsSession>(std::move(*context), tls);
    auto& ws = session->ws();
    tcp::resolver resolver(ws.get_executor());
    const auto endpoints = resolver.resolve(request.host, request.port, ec);
    if (ec) return ws_fail(ec);
    asio::connect(beast::get_lowest_layer(ws), endpoints, ec);
    if (ec) return ws_fail(ec);

    auto& tls_stream = ws.next_layer();
    error_code address_ec;
    asio::ip::make_address(request.host, address_ec);
    // Server name indication carries host names only, never addresses.
    if (address_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), request.host.c_str())) {
      return ws_fail(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(request.host));
    tls_stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return ws_fail(ec);
    if (auto opened = open_handshake(ws, request); !opened) return std::unexpected(opened.error());
    return WebSocketClient(std::move(session));
  }
  if (request.scheme != "ws") {
    return ws_fail(WsErrorKind::Other, "URL scheme is not ws or wss: " + request.scheme);
  }
  auto session = std::make_unique<PlainSession>(nullptr);
  auto& ws = session->ws();
  tcp::resolver resolver(ws.get_executor());
  const auto endpoints = resolver.resolve(request.host, request.port, ec);
  if (ec) return ws_fail(ec);
  asio::connect(beast::get_lowest_layer(ws), endpoints, ec);
  if (ec) return ws_fail(ec);
  if (auto opened = open_handshake(ws, request); !opened) return std::unexpected(opened.error());
  return WebSocketClient(std::move(session));
}

void WebSocketClient::set_read_timeout(std::optional<Duration> timeout) {
  impl_->read_timeout = timeout;
}

std::optional<WebSocketClient::Duration> WebSocketClient::read_timeout() const {
  return impl_->read_timeout;
}

std::expected<WsMessage, WsError> WebSocketClient::read() { return impl_->read(); }

std::expected<void, WsError> WebSocketClient::write_text(std::string_view text) {
  return impl_->write_text(text);
}

std::expected<void, WsError> WebSocketClient::close() { return impl_->close(); }

}  // namespace vexmoril::net
