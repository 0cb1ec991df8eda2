#pragma once
// The browser-like header sets of the platform's HTTP API, each in the exact
// order and letter case a desktop browser sends them.

#include <string_view>

#include "dxtrade/auth/cookie_jar.h"
#include "dxtrade/auth/session.h"
#include "net/http_agent.h"

namespace vexmoril::dxtrade {

namespace auth {

// GET of the login page; no Cookie, Origin or Referer.
net::HttpHeaders login_page_headers();
// POST of the credentials. base_url has no trailing '/'.
net::HttpHeaders login_headers(std::string_view base_url, const CookieJar& jar);
// Every trading call.
net::HttpHeaders trading_headers(std::string_view base_url, std::string_view csrf_token,
                                 std::string_view tracking_id, const CookieJar& jar);
// The account switch: the trading set without the tracking id.
net::HttpHeaders switch_headers(std::string_view base_url, std::string_view csrf_token,
                                const CookieJar& jar);
// The REST write of the user settings.
net::HttpHeaders user_settings_headers(std::string_view csrf_token, const CookieJar& jar);

}  // namespace auth

// The trading set of a session, built under its cookie-jar lock.
net::HttpHeaders rest_headers(Session& session, std::string_view tracking_id);

}  // namespace vexmoril::dxtrade
