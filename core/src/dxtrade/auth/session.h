#pragma once
// What every HTTP request of one platform connection shares: the agent, the
// base URL, the CSRF token of the login page and the cookie jar. The connect
// sequence makes it, the login fills it, and the client owns it afterwards.

#include <memory>
#include <string>

#include "base/guarded.h"
#include "dxtrade/auth/cookie_jar.h"
#include "net/http_agent.h"

namespace vexmoril::dxtrade {

struct Session {
  std::shared_ptr<net::HttpAgent> agent;  // usable from any thread
  std::string base_url;                   // without trailing '/'
  std::string csrf_token;                 // from the login page; may be empty
  // Taken only to build a header list or copy the Cookie text, except by the
  // account switch, which holds it for its whole request.
  Guarded<CookieJar> cookies;
};

}  // namespace vexmoril::dxtrade
