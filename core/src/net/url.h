#pragma once
// URLs taken apart by libcurl's URL parser: the one URL parser of the HTTP
// agent and the WebSocket client.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoril::net {

// How a URL is read.
enum class UrlReading {
  // As the HTTP agent's transfers read it: a missing scheme is guessed from
  // the host, and dot segments of the path ("/a/../b") are resolved.
  Transfer,
  // As written: the scheme is required and the path is kept as it is.
  Exact,
};

struct UrlParts {
  std::string scheme;  // lower case
  bool has_user_info = false;
  std::string host;                 // an IPv6 address without brackets, its zone behind '%'
  std::optional<std::string> port;  // as written, less leading zeros
  std::string path;                 // "/" at least
  std::optional<std::string> query;  // the text after '?', as written (also when empty)
  std::string url;                   // the whole URL as the parser writes it back

  // What a request line names: the path and, when there is one, '?' and the query.
  std::string target() const;
};

// The parts of `url`, or the parser's own text for why it is not one. The
// parser refuses blanks and control characters; it takes bytes above ASCII
// and percent signs as they are, and re-encodes nothing.
std::expected<UrlParts, std::string> url_parts(std::string_view url, UrlReading reading);

}  // namespace vexmoril::net
