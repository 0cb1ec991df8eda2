#include "dxtrade/auth/header_sets.h"

#include <span>
#include <string>

#include "dxtrade/client.h"

namespace vexmoril::dxtrade {

namespace {

// Where a header's value comes from: a constant, or one of the values of the
// request at hand.
enum class Source { Constant, CsrfToken, TrackingId, Origin, Referer, Cookie };

struct HeaderSpec {
  const char* name;
  Source source;
  const char* constant = "";
};

constexpr const char* kJsonType = "application/json; charset=UTF-8";
constexpr const char* kLanguage = "en-US,en;q=0.9";
constexpr const char* kEncodings = "gzip, deflate, br, zstd";
constexpr const char* kBrandHints =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";
constexpr const char* kMobileHint = "?0";
constexpr const char* kPlatformHint = "\"Linux\"";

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

constexpr HeaderSpec kLoginSet[] = {
    {"Content-Type", Source::Constant, kJsonType},
    {"Accept", Source::Constant, "*/*"},
    {"Accept-Language", Source::Constant, kLanguage},
    {"Accept-Encoding", Source::Constant, kEncodings},
    {"X-Requested-With", Source::Constant, "XMLHttpRequest"},
    {"Sec-CH-UA", Source::Constant, kBrandHints},
    {"Sec-CH-UA-Mobile", Source::Constant, kMobileHint},
    {"Sec-CH-UA-Platform", Source::Constant, kPlatformHint},
    {"Sec-Fetch-Dest", Source::Constant, "empty"},
    {"Sec-Fetch-Mode", Source::Constant, "cors"},
    {"Sec-Fetch-Site", Source::Constant, "same-origin"},
    {"Origin", Source::Origin},
    {"Referer", Source::Referer},
    {"Cookie", Source::Cookie},
};

constexpr HeaderSpec kTradingSet[] = {
    {"Content-Type", Source::Constant, kJsonType},
    {"Accept", Source::Constant, "*/*"},
    {"Accept-Language", Source::Constant, kLanguage},
    {"Accept-Encoding", Source::Constant, kEncodings},
    {"X-Requested-With", Source::Constant, "XMLHttpRequest"},
    {"X-CSRF-Token", Source::CsrfToken},
    {"X-Atmosphere-tracking-id", Source::TrackingId},
    {"Sec-CH-UA", Source::Constant, kBrandHints},
    {"Sec-CH-UA-Mobile", Source::Constant, kMobileHint},
    {"Sec-CH-UA-Platform", Source::Constant, kPlatformHint},
    {"Sec-Fetch-Dest", Source::Constant, "empty"},
    {"Sec-Fetch-Mode", Source::Constant, "cors"},
    {"Sec-Fetch-Site", Source::Constant, "same-origin"},
    {"Origin", Source::Origin},
    {"Referer", Source::Referer},
    {"Cookie", Source::Cookie},
};

constexpr HeaderSpec kSwitchSet[] = {
    {"Content-Type", Source::Constant, kJsonType},
    {"Accept", Source::Constant, "*/*"},
    {"Accept-Language", Source::Constant, kLanguage},
    {"Accept-Encoding", Source::Constant, kEncodings},
    {"X-Requested-With", Source::Constant, "XMLHttpRequest"},
    {"X-CSRF-Token", Source::CsrfToken},
    {"Sec-CH-UA", Source::Constant, kBrandHints},
    {"Sec-CH-UA-Mobile", Source::Constant, kMobileHint},
    {"Sec-CH-UA-Platform", Source::Constant, kPlatformHint},
    {"Sec-Fetch-Dest", Source::Constant, "empty"},
    {"Sec-Fetch-Mode", Source::Constant, "cors"},
    {"Sec-Fetch-Site", Source::Constant, "same-origin"},
    {"Origin", Source::Origin},
    {"Referer", Source::Referer},
    {"Cookie", Source::Cookie},
};

constexpr HeaderSpec kUserSettingsSet[] = {
    {"Content-Type", Source::Constant, kJsonType},
    {"X-CSRF-Token", Source::CsrfToken},
    {"Cookie", Source::Cookie},
};

struct Values {
  std::string_view base_url;
  std::string_view csrf_token;
  std::string_view tracking_id;
  const CookieJar* jar = nullptr;
};

net::HttpHeaders build(std::span<const HeaderSpec> set, const Values& values) {
  net::HttpHeaders headers;
  headers.reserve(set.size());
  for (const HeaderSpec& spec : set) {
    std::string value;
    switch (spec.source) {
      case Source::Constant: value = spec.constant; break;
      case Source::CsrfToken: value = values.csrf_token; break;
      case Source::TrackingId: value = values.tracking_id; break;
      case Source::Origin: value = values.base_url; break;
      case Source::Referer: value = std::string(values.base_url) + "/"; break;
      case Source::Cookie: value = values.jar != nullptr ? auth::cookie_header(*values.jar) : ""; break;
    }
    headers.emplace_back(spec.name, std::move(value));
  }
  return headers;
}

}  // namespace

namespace auth {

net::HttpHeaders login_page_headers() { return build(kLoginPageSet, {}); }

net::HttpHeaders login_headers(std::string_view base_url, const CookieJar& jar) {
  return build(kLoginSet, {base_url, "", "", &jar});
}

net::HttpHeaders trading_headers(std::string_view base_url, std::string_view csrf_token,
                                 std::string_view tracking_id, const CookieJar& jar) {
  return build(kTradingSet,
               {base_url, csrf_token, tracking_id, &jar});
}

net::HttpHeaders switch_headers(std::string_view base_url, std::string_view csrf_token,
                                const CookieJar& jar) {
  return build(kSwitchSet, {base_url, csrf_token, "", &jar});
}

net::HttpHeaders user_settings_headers(std::string_view csrf_token, const CookieJar& jar) {
  return build(kUserSettingsSet, {"", csrf_token, "", &jar});
}

}  // namespace auth

net::HttpHeaders rest_headers(DxTradeClient& client) {
  auto jar = client.cookies().lock();
  return auth::trading_headers(client.base_url(), client.csrf_token(), client.tracking_id(), *jar);
}

}  // namespace vexmoril::dxtrade
