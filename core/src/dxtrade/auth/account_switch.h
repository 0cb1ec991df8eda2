#pragma once

#include <string_view>

#include "domain/error.h"
#include "dxtrade/auth/session.h"

namespace vexmoril::dxtrade::auth {

// Asks the platform to make account_id the active account. A refusal (status
// 400 or above) is only reported on standard error and counts as success, its
// cookies stored first; only a transport failure fails, leaving the jar as it
// was. The session's jar stays locked for the whole request and the storing
// of the reply's cookies, so a trading call that starts meanwhile goes out
// with the switch reply's cookies.
Result<void> switch_account(Session& session, std::string_view account_id);

}  // namespace vexmoril::dxtrade::auth
