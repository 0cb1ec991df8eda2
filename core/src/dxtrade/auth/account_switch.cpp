#include "dxtrade/auth/account_switch.h"

#include <fmt/format.h>

#include "domain/debug.h"
#include "dxtrade/auth/header_sets.h"
#include "base/text.h"

namespace vexmoril::dxtrade::auth {

Result<void> switch_account(net::HttpAgent& agent, std::string_view base_url,
                            std::string_view csrf_token, std::string_view account_id,
                            CookieJar& jar) {
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.url = fmt::format("{}/api/accounts/switch?accountId={}", base_url, account_id);
  request.headers = switch_headers(base_url, csrf_token, jar);

  const net::HttpResult reply = agent.send(request);
  if (reply) {
    store_cookies(jar, reply->headers);
    return {};
  }
  if (const net::HttpStatusError* refused = reply.error().status_error()) {
    store_cookies(jar, refused->headers);
    const std::string_view body = is_valid_utf8(refused->body) ? std::string_view(refused->body) : "";
    eprintln("[auth] switch_account got {} for account {}: {}", refused->status, account_id, body);
    return {};
  }
  return fail(BrokerError::http(reply.error().display()));
}

}  // namespace vexmoril::dxtrade::auth
