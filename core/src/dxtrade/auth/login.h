#pragma once

#include <string>
#include <string_view>

#include "dxtrade/auth/cookie_jar.h"
#include "domain/error.h"
#include "net/http_agent.h"

namespace vexmoril::dxtrade::auth {

// Fetches the login page (cookies and CSRF token), posts the credentials and
// accepts only a reply whose "/loginInfoTO/successful" is true. Returns the
// CSRF token, possibly empty. The jar gets the cookies of both replies.
Result<std::string> login(net::HttpAgent& agent, std::string_view base_url,
                          std::string_view username, std::string_view password, CookieJar& jar);

// The value of content="..." after the first name="csrf" of the page, verbatim;
// empty when either is missing.
std::string find_csrf_token(std::string_view page);

}  // namespace vexmoril::dxtrade::auth
