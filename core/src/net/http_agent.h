#pragma once
// The HTTP agent: the one client through which a back end sends its HTTP
// requests. Callers speak in requests and replies of our own; no libcurl type
// leaves net/.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/error.h"

namespace vexmoril::net {

// Header name and value pairs in the order they are sent or were received,
// names in the letter case given.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod { Get, Post, Put, Delete };

std::string_view method_name(HttpMethod method);

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // absolute
  HttpHeaders headers;
  // None sends no body; an empty text sends a body of length zero.
  std::optional<std::string> body;
};

// A final reply, whatever its status: the agent hands it over as a success
// below 400 and inside an HttpError from 400 on.
struct HttpReply {
  int status = 0;
  std::string url;                             // final URL, after redirects
  std::optional<std::string> redirected_from;  // the request URL, when redirects were followed
  HttpHeaders headers;                         // of the final reply
  std::string body;  // the bytes as received, after decoding (gzip, deflate, br, zstd)
  // Set when the body stopped short (time limit, dropped connection) or could
  // not be decoded; `body` then holds what had come.
  std::optional<IoError> body_error;

  // Values of every header with this name (any letter case), in reply order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// No final reply: name lookup, connection, TLS, time-out, bad URL, a header
// refused before sending, a reply body over the size limit, memory running
// out, and the like.
struct HttpTransportError {
  std::string message;  // the HTTP client's own text
};

class HttpError {
 public:
  using Value = std::variant<HttpReply, HttpTransportError>;

  // A final reply with status 400 or above.
  HttpError(HttpReply refused) : value_(std::move(refused)) {}
  HttpError(HttpTransportError e) : value_(std::move(e)) {}

  const Value& value() const { return value_; }
  const HttpReply* status_error() const { return std::get_if<HttpReply>(&value_); }
  const HttpTransportError* transport_error() const {
    return std::get_if<HttpTransportError>(&value_);
  }

  // The client's description of the failure: for a status error
  // "{url}: status code {status}" plus " (redirected from {first url})" when
  // redirected; for a transport failure its own text.
  std::string display() const;

 private:
  Value value_;
};

using HttpResult = std::expected<HttpReply, HttpError>;

// One agent per connection; send() may be called from several threads at once.
class HttpAgent {
 public:
  virtual ~HttpAgent() = default;
  virtual HttpResult send(const HttpRequest& request) = 0;
};

// The default limit on one reply body: well above the platform's largest
// replies (a few MiB of order history or instrument lists).
inline constexpr std::size_t kHttpBodyLimit = 64 * 1024 * 1024;

struct HttpAgentOptions {
  std::string user_agent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/133.0.0.0 Safari/537.36";
  std::chrono::milliseconds request_timeout{30'000};  // whole request, redirects and body included
  std::chrono::milliseconds connect_timeout{30'000};
  long max_redirects = 5;
  // Idle connections kept open for reuse; each pooled request handle keeps one.
  long max_idle_connections = 100;
  // The most bytes one reply body may hold, as received and again once
  // decoded (after each coding). It is checked as the body arrives and as it
  // is decoded; a larger body fails the request with a transport error that
  // names the limit.
  std::size_t max_body_size = kHttpBodyLimit;
};

// The libcurl agent. TLS trusts the system roots, or the bundle that the
// SSL_CERT_FILE environment variable names (read when the agent is made).
// Headers whose name is not a token, or whose value holds a control character
// other than tab, are refused with a transport error naming the header. No
// exception leaves send(): memory that runs out fails the request.
std::shared_ptr<HttpAgent> make_http_agent(HttpAgentOptions options = {});

// BrokerError::Http from an agent error: "HTTP {status} from {url}: {body}"
// (body empty when it is unreadable or not valid UTF-8) or the transport
// failure's text.
BrokerError from_http_error(const HttpError& error);

// The reply body as received; BrokerError::Io with the read error (a time-out
// keeps its own text) when it did not come whole.
Result<std::string_view> body_bytes(const HttpReply& reply);

// The reply body as text: body_bytes, and BrokerError::Io (invalid data) when
// it is not UTF-8.
Result<std::string> body_text(const HttpReply& reply);

}  // namespace vexmoril::net
