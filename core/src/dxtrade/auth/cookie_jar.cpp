#include "dxtrade/auth/cookie_jar.h"

#include <cctype>

namespace vexmoril::dxtrade::auth {

namespace {

bool is_set_cookie(std::string_view name) {
  constexpr std::string_view wanted = "set-cookie";
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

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
    const std::string_view pair = std::string_view(value).substr(0, value.find(';'));
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    jar.insert_or_assign(std::string(trim(pair.substr(0, equals))),
                         std::string(trim(pair.substr(equals + 1))));
  }
}

}  // namespace vexmoril::dxtrade::auth
