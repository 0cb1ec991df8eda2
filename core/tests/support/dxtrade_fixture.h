#pragma once
// A DXtrade client wired to a scripted loopback server, for tests of the
// client's calls.

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "dxtrade/client.h"
#include "net/http_agent.h"
#include "split_lines.h"
#include "test_http_server.h"

namespace vexmoril::testing {

struct ClientSettings {
  std::optional<std::string> account_id = "12345";
  std::optional<std::string> default_stock_route;
  std::string csrf_token = "tok";
  std::string tracking_id = "T";
  dxtrade::CookieJar cookies = {{"sid", "abc"}};
};

// A session with that agent (a fresh one when none is given) and jar.
inline std::unique_ptr<dxtrade::Session> make_test_session(std::string base_url, std::string csrf_token = "tok",
                                                           dxtrade::CookieJar cookies = {},
                                                           std::shared_ptr<net::HttpAgent> agent = nullptr) {
  // Built in place: the guarded jar cannot move.
  return std::unique_ptr<dxtrade::Session>(new dxtrade::Session{
      agent ? std::move(agent) : net::make_http_agent(), std::move(base_url), std::move(csrf_token),
      Guarded<dxtrade::CookieJar>(std::move(cookies))});
}

inline std::shared_ptr<dxtrade::DxTradeClient> make_test_client(std::string base_url, ClientSettings settings = {},
                                                                 std::shared_ptr<net::HttpAgent> agent = nullptr) {
  auto session = make_test_session(std::move(base_url), std::move(settings.csrf_token),
                                   std::move(settings.cookies), std::move(agent));
  return std::make_shared<dxtrade::DxTradeClient>(
      std::move(session), dxtrade::DxTradeClient::Fields{
                              .tracking_id = std::move(settings.tracking_id),
                              .default_stock_route = std::move(settings.default_stock_route),
                              .account_id = std::move(settings.account_id),
                              .allow_live = false,
                          });
}

inline std::shared_ptr<dxtrade::DxTradeClient> make_test_client(const TestHttpServer& server,
                                                                 ClientSettings settings = {},
                                                                 std::shared_ptr<net::HttpAgent> agent = nullptr) {
  return make_test_client(server.base_url(), std::move(settings), std::move(agent));
}

// The jar's Cookie header of a recorded request: the last Cookie header,
// since the agent's own comes first.
inline std::string jar_cookie(const RecordedRequest& request) {
  const auto cookies = request.values("Cookie");
  return cookies.empty() ? std::string("<none>") : cookies.back();
}

}  // namespace vexmoril::testing
