#pragma once
// The failure type of the TWS client. Every failure carries a display text;
// the kind lets callers tell a lost connection (worth retrying: the next
// request reconnects) from the gateway's own refusal.

#include <cstdint>
#include <expected>
#include <string>

namespace vexmoril::ibkr::tws {

enum class ErrorKind {
  Connect,          // TCP connect, handshake or startApi failed
  ConnectionReset,  // the connection broke while the request or stream was open
  Gateway,          // the gateway answered this request with an error message
  Protocol,         // the gateway sent something that could not be decoded
  Refused,          // refused locally before anything was sent (bad argument, busy)
  Timeout,          // no answer within the configured time
  Closed,           // the client was dropped, or the stream was cancelled
  Finished,         // the stream already delivered its last reply
};

struct Error {
  ErrorKind kind = ErrorKind::Connect;
  // The gateway's error code for Gateway errors; otherwise the client-side
  // code of the usual numbering (502 could not connect, 504 not connected,
  // 507 bad message length, 508 bad message), or 0.
  std::int32_t code = 0;
  std::string text;

  // The display text. Connection losses contain "connection reset"; failed
  // connects keep the system's text, e.g. "Connection refused".
  const std::string& message() const { return text; }
  // A lost connection, or a reconnect that the gateway closed during the
  // handshake: both are worth retrying, since the next request reconnects.
  bool is_connection_reset() const {
    return kind == ErrorKind::ConnectionReset ||
           (kind == ErrorKind::Connect && text.find("connection reset") != std::string::npos);
  }
  bool operator==(const Error&) const = default;
};

template <class T>
using TwsResult = std::expected<T, Error>;

}  // namespace vexmoril::ibkr::tws
