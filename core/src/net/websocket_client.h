#pragma once
// The WebSocket client the back ends use: ws:// over TCP, wss:// over TLS.
// It hides Asio and OpenSSL behind a few blocking calls. A read waits at
// most the read time-out; when that passes the read reports a time-out and the
// stream stays usable: the next read goes on where the last one stopped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/error.h"

namespace vexmoril::net {

enum class WsErrorKind {
  TimedOut,  // the read time-out passed; the stream is intact
  Closed,    // the stream is closed or was reset; it cannot be used again
  Protocol,  // the peer broke the WebSocket protocol
  Other,     // resolving, connecting, TLS, handshake and the rest
};

struct WsError {
  WsErrorKind kind = WsErrorKind::Other;
  std::string message;  // the library's own text
  bool timed_out() const { return kind == WsErrorKind::TimedOut; }
};

// Any WebSocket client error as the library's error, its text unchanged.
BrokerError from_ws_error(const WsError& error);

// The opening request: the URL and the headers the caller wants on it, in the
// order it sets them. The client writes its own handshake headers (Host from
// the request, Connection, Upgrade, Sec-WebSocket-Version and a fresh
// Sec-WebSocket-Key); the caller's values for those five are checked but the
// key, version, Connection and Upgrade are the client's.
struct WsRequest {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // the host to resolve and to name in TLS, without brackets
  std::string port;    // as given, or 80 / 443
  std::string target;  // path and query, at least "/"
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const;
};

// Checks the URL (ws or wss, a host, an optional numeric port) and the header
// values (no control characters but tab). The error text says what is wrong.
std::expected<WsRequest, std::string> build_ws_request(
    std::string_view url, std::vector<std::pair<std::string, std::string>> headers);

// What one read gives: a whole message (text or binary), the server's close,
// or a ping or pong (the client answers pings itself).
struct WsFrame {
  enum class Kind { Text, Binary, Close, Ping, Pong };
  Kind kind = Kind::Text;
  // The payload (for Close the reason text; empty for Ping and Pong). It
  // points into the client's own buffer and stays valid until the next call
  // on the client. Behind a message's data and a close's reason at least
  // kWsDataPadding readable bytes (of defined but no particular value)
  // follow, so a parser that reads ahead in whole blocks can read them
  // where they lie.
  std::string_view data;
};

// How many readable bytes follow a message's data (and a close's reason) at least.
inline constexpr std::size_t kWsDataPadding = 64;

// How long the TLS handshake and the opening handshake may take together,
// once the TCP connection stands.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{30};

// The largest message the client takes; a larger one fails the stream.
inline constexpr std::size_t kWsMessageLimit = 16 * 1024 * 1024;

struct WsConnectOptions {
  // PEM file of trusted roots. When unset, SSL_CERT_FILE names it if set,
  // otherwise the system's roots are used.
  std::optional<std::string> ca_file = std::nullopt;
  std::chrono::steady_clock::duration handshake_timeout = kWsHandshakeTimeout;
};

class WebSocketClient {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Resolves, connects, wraps in TLS for wss (server name indication, chain and
  // host name verified) and performs the opening handshake. Blocks throughout;
  // the TCP connect has the system's own bound, the rest handshake_timeout.
  static std::expected<WebSocketClient, WsError> connect(const WsRequest& request,
                                                         const WsConnectOptions& options = {});

  WebSocketClient(WebSocketClient&&) noexcept;
  WebSocketClient& operator=(WebSocketClient&&) noexcept;
  ~WebSocketClient();

  // None waits without limit. Applies to the next reads, also to one that a
  // time-out interrupted.
  void set_read_timeout(std::optional<Duration> timeout);
  std::optional<Duration> read_timeout() const;

  // One whole message, a ping or a pong (pings are answered by the client), or
  // the server's close. Errors: TimedOut (stream intact), Closed, Protocol, Other.
  // A message already received is returned without waiting on the socket; the
  // socket is read in large pieces.
  std::expected<WsFrame, WsError> read();

  // Writes one text message and waits until it is on the wire.
  std::expected<void, WsError> write_text(std::string_view text);

  // Sends a close frame without status code, as far as the socket takes it
  // at once, and drops the connection: it does not wait for the server's
  // answer. The sending side is shut down behind the frame and bytes already
  // received are read away first, so that the connection is not reset under
  // the frame.
  std::expected<void, WsError> close();

  class Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoril::net
