#pragma once

#include <string_view>

#include "dxtrade/auth/cookie_jar.h"
#include "domain/error.h"
#include "net/http_agent.h"

namespace vexmoril::dxtrade::auth {

// Asks the platform to make account_id the active account. A refusal (status
// 400 or above) is only reported on standard error and counts as success, its
// cookies stored first; only a transport failure fails, leaving the jar as it was.
Result<void> switch_account(net::HttpAgent& agent, std::string_view base_url,
                            std::string_view csrf_token, std::string_view account_id,
                            CookieJar& jar);

}  // namespace vexmoril::dxtrade::auth
