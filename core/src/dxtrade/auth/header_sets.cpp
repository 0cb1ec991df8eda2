/*
 * Builds the ordered header lists for each kind of request from two constant tables. One is a
 * fixed navigation set for the login page. The other is a request table whose rows each carry a
 * bitmask of the sets that include them. build walks a table in row order and keeps the rows
 * wanted for a set, filling each value from a constant or from the request's Values. rest_headers
 * holds the session's cookie-jar lock only while building, so the Cookie value is the jar's text
 * at that moment.
 */
#include "dxtrade/auth/header_sets.h"

#include <span>
#include <string>

namespace vexmoril::dxtrade {

namespace {

// Where a header's value comes from: a constant, or one of the values of the
// request at hand.
enum class Source { Constant, CsrfToken, TrackingId, Origin, Referer, Cookie };

// The sets that carry a header of the request table.
enum Sets : unsigned {
  // Each set is one bit, so a row's sets field can name several sets joined with |, and build
  // tests them with &.
  kLogin = 1u << 0,
  kTrading = 1u << 1,
  kSwitch = 1u << 2,
  kUserSettings = 1u << 3,
};

struct HeaderSpec {
  const char* name;
  Source source;
  const char* constant = "";
  unsigned sets = 0;  // for the request table only
};

constexpr const char* kLanguage = "en-US,en;q=0.9";
constexpr const char* kEncodings = "gzip, deflate, br, zstd";
constexpr const char* kBrandHints =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";
constexpr const char* kMobileHint = "?0";
constexpr const char* kPlatformHint = "\"Linux\"";

// The page a browser opens: a navigation.
constexpr HeaderSpec kLoginPageSet[] = {
    {"Accept", Source::Constant,
     "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
    {"Accept-Language", Source::Constant, kLanguage},
    {"Accept-Encoding", Source::Constant, kEncodings},
    {"Sec-CH-UA", Source::Constant, kBrandHints},
    {"Sec-CH-UA-Mobile", Source::Constant, kMobileHint},
    {"Sec-CH-UA-Platform", Source::Constant, kPlatformHint},
    {"Sec-Fetch-Dest", Source::Constant, "document"},
    {"Sec-Fetch-Mode", Source::Constant, "navigate"},
    {"Sec-Fetch-Site", Source::Constant, "none"},
    {"Sec-Fetch-User", Source::Constant, "?1"},
    {"Upgrade-Insecure-Requests", Source::Constant, "1"},
};

// kScripted is the three sets sent like page script requests. kUserSettings gets only the
// Content-Type, X-CSRF-Token and Cookie rows.
constexpr unsigned kScripted = kLogin | kTrading | kSwitch;
constexpr unsigned kAll = kScripted | kUserSettings;

// The script requests of the page, one row per header in the order every set
// sends it; each set is the rows that name it.
constexpr HeaderSpec kRequestTable[] = {
    {"Content-Type", Source::Constant, "application/json; charset=UTF-8", kAll},
    {"Accept", Source::Constant, "*/*", kScripted},
    {"Accept-Language", Source::Constant, kLanguage, kScripted},
    {"Accept-Encoding", Source::Constant, kEncodings, kScripted},
    {"X-Requested-With", Source::Constant, "XMLHttpRequest", kScripted},
    {"X-CSRF-Token", Source::CsrfToken, "", kTrading | kSwitch | kUserSettings},
    {"X-Atmosphere-tracking-id", Source::TrackingId, "", kTrading},
    {"Sec-CH-UA", Source::Constant, kBrandHints, kScripted},
    {"Sec-CH-UA-Mobile", Source::Constant, kMobileHint, kScripted},
    {"Sec-CH-UA-Platform", Source::Constant, kPlatformHint, kScripted},
    {"Sec-Fetch-Dest", Source::Constant, "empty", kScripted},
    {"Sec-Fetch-Mode", Source::Constant, "cors", kScripted},
    {"Sec-Fetch-Site", Source::Constant, "same-origin", kScripted},
    {"Origin", Source::Origin, "", kScripted},
    {"Referer", Source::Referer, "", kScripted},
    {"Cookie", Source::Cookie, "", kAll},
};

// Per-request inputs. An empty view gives an empty header value, and a null jar gives an empty
// Cookie.
struct Values {
  std::string_view base_url;
  std::string_view csrf_token;
  std::string_view tracking_id;
  const CookieJar* jar = nullptr;
};

std::string value_of(const HeaderSpec& spec, const Values& values) {
  switch (spec.source) {
    case Source::Constant: return spec.constant;
    case Source::CsrfToken: return std::string(values.csrf_token);
    case Source::TrackingId: return std::string(values.tracking_id);
    case Source::Origin: return std::string(values.base_url);
    case Source::Referer: return std::string(values.base_url) + "/";
    case Source::Cookie: return values.jar != nullptr ? auth::cookie_header(*values.jar) : "";
  }
  return "";
}

// With set 0 every row is kept, which is how the login page set (whose rows have no sets) is
// built. Otherwise a row is kept when its mask shares a bit with set: kTrading keeps
// X-Atmosphere-tracking-id, but kSwitch drops it.
net::HttpHeaders build(std::span<const HeaderSpec> table, const Values& values, unsigned set = 0) {
  net::HttpHeaders headers;
  headers.reserve(table.size());
  for (const HeaderSpec& spec : table) {
    if (set == 0 || (spec.sets & set) != 0) headers.emplace_back(spec.name, value_of(spec, values));
  }
  return headers;
}

}  // namespace

namespace auth {

// Empty Values: no row of the login page set reads them.
net::HttpHeaders login_page_headers() { return build(kLoginPageSet, {}); }

net::HttpHeaders login_headers(std::string_view base_url, const CookieJar& jar) {
  return build(kRequestTable, {base_url, "", "", &jar}, kLogin);
}

net::HttpHeaders trading_headers(std::string_view base_url, std::string_view csrf_token,
                                 std::string_view tracking_id, const CookieJar& jar) {
  return build(kRequestTable, {base_url, csrf_token, tracking_id, &jar}, kTrading);
}

net::HttpHeaders switch_headers(std::string_view base_url, std::string_view csrf_token,
                                const CookieJar& jar) {
  return build(kRequestTable, {base_url, csrf_token, "", &jar}, kSwitch);
}

net::HttpHeaders user_settings_headers(std::string_view csrf_token, const CookieJar& jar) {
  // The base URL is left empty because the user-settings set has no Origin or Referer row to read
  // it.
  return build(kRequestTable, {"", csrf_token, "", &jar}, kUserSettings);
}

}  // namespace auth

net::HttpHeaders rest_headers(Session& session, std::string_view tracking_id) {
  // The lock guard lives until the return, so the jar cannot change while its Cookie text is
  // copied into the headers.
  auto jar = session.cookies.lock();
  return auth::trading_headers(session.base_url, session.csrf_token, tracking_id, *jar);
}

}  // namespace vexmoril::dxtrade
