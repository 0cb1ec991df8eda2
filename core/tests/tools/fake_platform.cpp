// fake_platform: a fake trading platform on 127.0.0.1 for end-to-end runs and
// the demo. It serves the login page, the login, the account switch, the user
// settings, the trading calls and the stream (/client/connector) on one port.
//
// Usage: fake_platform [--port N] [--scenario FILE] [--seconds N]
//   --port N         listen on port N (default 0: an ephemeral port)
//   --scenario FILE  serve the JSON scenario in FILE (default: the built-in sample)
//   --seconds N      stop after N seconds (default: run until interrupted or killed)
//
// Once listening it prints its base URL, "http://127.0.0.1:PORT", as one line
// on standard output; use it as broker.base_url. Errors go to standard error
// with exit status 2 (bad arguments or scenario) or 1 (cannot listen).
//
// The built-in sample: login name "demo", password "demo-password"; a paper
// account 1001 "DEMO-PAPER" (current) and a live account 1002 "DEMO-LIVE",
// metrics, positions in AAPL and MSFT, two working orders, the default STOCK
// route SMART already in the user settings; an order-history request sends
// one completed AAPL order on the stream.
//
// Scenario file: a JSON object, every member optional.
//   "sample": true|false        start from the built-in sample (default true) or from nothing
//   "username", "password"      the login that succeeds
//   "csrf_token"                the token on the login page
//   "switch_status"             status of the account switch reply (default 200)
//   "user_settings_status"      status of PUT /api/userSettings (default 200)
//   "history_orders"            array of orders sent as ORDERS on an order-history
//                               request, or null for none
//   "history_account_id"        the accountId of that ORDERS message (default "1001")
//   "streams": [                one script per stream connection; the last repeats
//     { "tracking_id": "36 hex digits and dashes, sent first",
//       "refuse": false,         refuse this connection's handshake
//       "hold_upgrade": false,   leave this connection's opening request unanswered
//       "actions": [             played in order, each after "delay_ms" (default 0)
//         {"frame": [ENVELOPE, ...]}   one text message, each envelope (a JSON object,
//                                      or a string taken as it is) as "length|json"
//         {"text": "..."}              one text message exactly as given
//         {"burst": ["...", ...]}      one text message per element (a string as it
//                                      is, anything else as compact JSON), all
//                                      written at once, as fast as the client reads
//         {"ping": true} | {"close": true} | {"drop": true}
//       ] } ]
// An envelope looks like {"type": "ORDERS", "accountId": "1001", "body": [...]}.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fake_platform.h"

namespace {

std::atomic<bool> interrupted{false};

void on_signal(int) { interrupted = true; }

int usage(std::string_view problem) {
  std::cerr << "fake_platform: " << problem << "\n"
            << "usage: fake_platform [--port N] [--scenario FILE] [--seconds N]\n";
  return 2;
}

std::optional<long> number(std::string_view text, long max) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::optional<long> seconds;
  std::optional<std::string> scenario_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: fake_platform [--port N] [--scenario FILE] [--seconds N]\n";
      return 0;
    }
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      auto parsed = number(value, 65535);
      if (!parsed) return usage("invalid port: " + std::string(value));
      port = *parsed;
    } else if (arg == "--seconds") {
      seconds = number(value, 86400L * 365);
      if (!seconds) return usage("invalid number of seconds: " + std::string(value));
    } else if (arg == "--scenario") {
      scenario_path = std::string(value);
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }

  vexmoril::testing::FakePlatformOptions options;
  try {
    options = scenario_path ? vexmoril::testing::load_platform_scenario(*scenario_path)
                            : vexmoril::testing::sample_platform();
  } catch (const std::exception& e) {
    return usage(e.what());
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    vexmoril::testing::FakePlatform platform(std::move(options), static_cast<std::uint16_t>(port));
    std::cout << platform.base_url() << std::endl;
    const auto until = seconds ? std::optional(std::chrono::steady_clock::now() +
                                               std::chrono::seconds(*seconds))
                               : std::nullopt;
    while (!interrupted && (!until || std::chrono::steady_clock::now() < *until)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    platform.stop();
  } catch (const std::exception& e) {
    std::cerr << "fake_platform: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
