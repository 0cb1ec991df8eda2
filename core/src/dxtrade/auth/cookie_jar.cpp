/*
 * Turns reply "set-cookie" headers into jar entries and the jar back into one Cookie header.
 * store_cookies keeps only the name=value part and trims its spaces, while cookie_header joins
 * whatever the jar holds.
 */
#include "dxtrade/auth/cookie_jar.h"

#include "base/ascii.h"

namespace vexmoril::dxtrade::auth {

namespace {

bool is_set_cookie(std::string_view name) { return iequals_ascii(name, "set-cookie"); }

}  // namespace

std::string cookie_header(const CookieJar& jar) {
  std::string header;
  for (const auto& [name, value] : jar) {
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += value;
  }
  return header;
}

void store_cookies(CookieJar& jar, const net::HttpHeaders& reply_headers) {
  for (const auto& [name, value] : reply_headers) {
    if (!is_set_cookie(name)) continue;
    // For "sid=abc; Path=/" this gives "sid=abc". A value with no ';' is taken whole, since substr
    // up to npos keeps the rest. A later header for the same name overwrites an earlier one.
    const std::string_view pair = std::string_view(value).substr(0, value.find(';'));
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    jar.insert_or_assign(std::string(trim_ascii_space(pair.substr(0, equals))),
                         std::string(trim_ascii_space(pair.substr(equals + 1))));
  }
}

}  // namespace vexmoril::dxtrade::auth
