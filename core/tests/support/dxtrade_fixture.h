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
#include "test_http_server.h"

namespace vexmoril::testing {

struct ClientSettings {
  std::optional<std::string> account_id = "12345";
  std::optional<std::string> default_stock_route;
  std::string csrf_token = "tok";
  std::string tracking_id = "T";
  dxtrade::CookieJar cookies = {{"sid", "abc"}};
};

inline std::shared_ptr<dxtrade::DxTradeClient> make_test_client(const TestHttpServer& server,
                                                                 ClientSettings settings = {},
                                                                 std::shared_ptr<net::HttpAgent> agent = nullptr) {
  dxtrade::DxTradeClient::Fields fields;
  fields.base_url = server.base_url();
  fields.csrf_token = std::move(settings.csrf_token);
  fields.tracking_id = std::move(settings.tracking_id);
  fields.default_stock_route = std::move(settings.default_stock_route);
  fields.agent = agent ? std::move(agent) : net::make_http_agent();
  fields.cookies = std::move(settings.cookies);
  fields.account_id = std::move(settings.account_id);
  return std::make_shared<dxtrade::DxTradeClient>(std::move(fields));
}

// Standard error split into lines.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The jar's Cookie header of a recorded request: the last Cookie header,
// since the agent's own comes first.
inline std::string jar_cookie(const RecordedRequest& request) {
  const auto cookies = request.values("Cookie");
  return cookies.empty() ? std::string("<none>") : cookies.back();
}

}  // namespace vexmoril::testing
