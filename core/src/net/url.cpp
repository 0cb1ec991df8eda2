#include "net/url.h"

#include <memory>

#include <curl/curl.h>

namespace vexmoril::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The part, or none when the URL has none.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::string UrlParts::target() const { return query ? path + "?" + *query : path; }

std::expected<UrlParts, std::string> url_parts(std::string_view url, UrlReading reading) {
  const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (handle == nullptr) return std::unexpected("out of memory");
  // The flags an HTTP transfer of curl's own reads its URL with; any scheme
  // is taken, its meaning is the caller's business.
  unsigned int flags = CURLU_NON_SUPPORT_SCHEME;
  flags |= reading == UrlReading::Transfer ? CURLU_GUESS_SCHEME : CURLU_PATH_AS_IS;
  // The text must end where the view does: the parser reads up to a NUL.
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return std::unexpected(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags); code != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(code));
  }
  UrlParts parts;
  parts.scheme = part(handle.get(), CURLUPART_SCHEME).value_or("");
  parts.has_user_info = part(handle.get(), CURLUPART_USER) || part(handle.get(), CURLUPART_PASSWORD) ||
                        part(handle.get(), CURLUPART_OPTIONS);
  parts.host = part(handle.get(), CURLUPART_HOST).value_or("");
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
    if (const auto zone = part(handle.get(), CURLUPART_ZONEID)) parts.host += "%" + *zone;
  }
  parts.port = part(handle.get(), CURLUPART_PORT);
  parts.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  if (parts.path.empty()) parts.path = "/";
  parts.query = part(handle.get(), CURLUPART_QUERY);
  parts.url = part(handle.get(), CURLUPART_URL).value_or(text);
  return parts;
}

}  // namespace vexmoril::net
