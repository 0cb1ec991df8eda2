/*
 * Posts an account switch for the session, sending headers built from the base URL, CSRF token and
 * cookie jar, and stores cookies from any reply, refused or not. A reply with an error status is
 * only logged and still returns success. Only an error that carries no status reply fails, as
 * BrokerError::http.
 */
#include "dxtrade/auth/account_switch.h"

#include <fmt/format.h>

#include "domain/debug.h"
#include "dxtrade/auth/header_sets.h"

namespace vexmoril::dxtrade::auth {

Result<void> switch_account(Session& session, std::string_view account_id) {
  auto jar = session.cookies.lock();
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.url = fmt::format("{}/api/accounts/switch?accountId={}", session.base_url, account_id);
  request.headers = switch_headers(session.base_url, session.csrf_token, *jar);

  const net::HttpResult reply = session.agent->send(request);
  if (reply) {
    store_cookies(*jar, reply->headers);
    return {};
  }
  if (const net::HttpReply* refused = reply.error().status_error()) {
    store_cookies(*jar, refused->headers);
    eprintln("[auth] switch_account got {} for account {}: {}", refused->status, account_id,
             net::body_text(*refused).value_or(""));
    return {};
  }
  return fail(BrokerError::http(reply.error().display()));
}

}  // namespace vexmoril::dxtrade::auth
