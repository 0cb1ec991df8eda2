#pragma once
// The connection's own cookies: one value per name and nothing else. The
// platform is happy with the bare pairs, so no attribute (path, domain,
// expiry, Secure) is kept and nothing ever expires.

#include <string>
#include <unordered_map>

#include "net/http_agent.h"

namespace vexmoril::dxtrade {

// Iteration order, and so the order of the pairs in the Cookie header, is not defined.
using CookieJar = std::unordered_map<std::string, std::string>;

namespace auth {

// "name=value" pairs joined by "; ", unquoted; the empty text for an empty jar.
std::string cookie_header(const CookieJar& jar);

// Stores the cookies of every "set-cookie" header (any letter case), in order.
// A header with no '=' before its first ';' is skipped.
void store_cookies(CookieJar& jar, const net::HttpHeaders& reply_headers);

}  // namespace auth
}  // namespace vexmoril::dxtrade
