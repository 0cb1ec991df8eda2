#pragma once
// A small fake of the trading platform on one port of 127.0.0.1: the HTTP
// side (login page with its CSRF token, login, account switch, user settings
// and the trading calls) on TestHttpServer, and the stream endpoint at
// /client/connector beside it. Tests script the stream per connection; the
// standalone fake_platform program serves a sample account with it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_http_server.h"
#include "test_ws_endpoint.h"

namespace vexmoril::testing {

struct FakePlatformOptions {
  std::string username = "demo";
  std::string password = "demo-password";
  std::string csrf_token = "fake-csrf-token";
  int switch_status = 200;
  int user_settings_status = 200;
  // Connection i of the stream plays streams[i]; the last one repeats.
  std::vector<WsScript> streams;
  // Orders sent as an ORDERS message on every open stream when the order
  // history is asked for (none: nothing is sent).
  std::optional<nlohmann::json> history_orders;
  std::string history_account_id = "1001";
};

// The cookies the fake sets: on the login page, on a successful login, and on
// a successful account switch.
inline constexpr std::string_view kPageCookie = "JSESSIONID=fake-page-session";
inline constexpr std::string_view kLoginCookie = "DXSESSION=fake-login-session";
inline constexpr std::string_view kSwitchCookie = "DXACCOUNT=switched";

class FakePlatform {
 public:
  explicit FakePlatform(FakePlatformOptions options = {}, std::uint16_t port = 0);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const { return http_->base_url(); }
  std::uint16_t port() const { return http_->port(); }
  TestHttpServer& http() { return *http_; }
  WsEndpoint& stream() { return *stream_; }

  void stop();

 private:
  void add_routes();

  FakePlatformOptions options_;
  std::unique_ptr<WsEndpoint> stream_;
  std::unique_ptr<TestHttpServer> http_;
};

// The sample account the standalone fake serves by default: a paper account
// 1001 (current) and a live account 1002, metrics, two positions, two working
// orders, a default STOCK route and user settings that already hold it.
FakePlatformOptions sample_platform();

// Reads a scenario file (format at the top of tests/tools/fake_platform.cpp).
// Throws std::runtime_error with the reason when the file cannot be used.
FakePlatformOptions load_platform_scenario(const std::filesystem::path& path);
FakePlatformOptions platform_scenario_from_json(const nlohmann::json& scenario);

}  // namespace vexmoril::testing
