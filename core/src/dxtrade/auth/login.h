#pragma once

#include <string>
#include <string_view>

#include "domain/error.h"
#include "dxtrade/auth/session.h"

namespace vexmoril::dxtrade::auth {

// Fetches the login page (cookies and CSRF token), posts the credentials and
// accepts only a reply whose "/loginInfoTO/successful" is true. On success the
// session holds the page's CSRF token (possibly empty); its jar gets the
// cookies of both replies either way.
Result<void> login(Session& session, std::string_view username, std::string_view password);

// The value of content="..." after the first name="csrf" of the page, verbatim;
// empty when either is missing.
std::string find_csrf_token(std::string_view page);

}  // namespace vexmoril::dxtrade::auth
