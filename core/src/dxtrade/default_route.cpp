/*
 * Looks up the current account's STOCK route in the server's routing table. When the user's
 * settings lack a STOCK route, it writes one for the target account: first as a SAVE_USER_SETTINGS
 * stream message, and if that write fails, as a REST PUT to /api/userSettings. settings_object
 * builds the same settings JSON for both paths. Neither failure path makes the call fail; both
 * only log.
 */
#include "dxtrade/default_route.h"

#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "domain/debug.h"
#include "dxtrade/auth/header_sets.h"

namespace vexmoril::dxtrade {

namespace {

// Two lookups: the account id in default_routes, then "STOCK" in that account's map. A miss at
// either step gives nullopt.
std::optional<std::string> stock_route_of(const AccountState& state, std::string_view account_id) {
  const auto account = state.default_routes.find(std::string(account_id));
  if (account == state.default_routes.end()) return std::nullopt;
  const auto route = account->second.find("STOCK");
  if (route == account->second.end()) return std::nullopt;
  return route->second;
}

// Each map entry becomes a string member; the map's key order is kept.
nlohmann::json settings_object(const std::map<std::string, std::string>& settings) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : settings) object[key] = value;
  return object;
}

}  // namespace

std::string stock_route_setting_key(std::string_view account_id) {
  // For example, account "A1" gives "DEFAULT_ORDER_ROUTE_A1 STOCK", with a space before STOCK.
  return fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", account_id);
}

std::string save_user_settings_message(const std::map<std::string, std::string>& settings) {
  // nlohmann keeps object members sorted, so "body" comes before "type".
  const nlohmann::json message = {{"type", "SAVE_USER_SETTINGS"},
                                  {"body", {{"settings", settings_object(settings)}}}};
  return message.dump();
}

Result<void> send_user_settings(net::WebSocketClient& stream,
                                const std::map<std::string, std::string>& settings) {
  const std::string text = save_user_settings_message(settings);
  debug_println("[ws] Writing user settings: {}", text);
  if (auto written = stream.write_text(text); !written) {
    return fail(net::from_ws_error(written.error()));
  }
  return {};
}

std::optional<std::string> ensure_default_stock_route(
    const AccountState& state, const std::optional<std::string>& target,
    net::WebSocketClient& stream, Session& session, std::chrono::steady_clock::duration pause) {
  const auto current_id = current_account_id(state);
  // The route returned is the current account's, while any write below is for the target.
  std::optional<std::string> route = current_id ? stock_route_of(state, *current_id) : std::nullopt;
  const bool has_route = user_has_stock_route(state);
  debug_println("[connect] default_stock_route={} user_has_stock_route={}", debug_repr(route),
                has_route);
  // Nothing is written when the settings already hold a route, or when there is no target to write
  // one for.
  if (has_route || !target) return route;

  // Uses the server's route for the target when present, else kFallbackStockRoute.
  const std::string value = stock_route_of(state, *target).value_or(std::string(kFallbackStockRoute));
  const std::string key = stock_route_setting_key(*target);
  debug_println("[connect] USER_SETTINGS missing STOCK route \u2014 setting {}={}", key, value);
  const std::map<std::string, std::string> settings{{key, value}};

  if (auto sent = send_user_settings(stream, settings)) {
    debug_println("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
    // The pause follows only a successful stream write.
    std::this_thread::sleep_for(pause);
  } else {
    debug_println("[connect] WS settings write failed: {} \u2014 trying REST fallback",
                  sent.error().message());
    // The REST body is the stream message's body without the type wrapper, sent with the session's
    // CSRF token and cookies.
    net::HttpRequest request{
        .method = net::HttpMethod::Put,
        .url = fmt::format("{}/api/userSettings", session.base_url),
        .headers = auth::user_settings_headers(session.csrf_token, *session.cookies.lock()),
        .body = nlohmann::json{{"settings", settings_object(settings)}}.dump(),
    };
    // A reply is only logged, cut to 200 characters. A failed send only prints a warning.
    if (auto reply = session.agent->send(request)) {
      const auto body = net::body_text(*reply);
      const std::string text = body ? *body : std::string();
      debug_println("[connect] userSettings REST response: {}", truncate_chars(text, 200));
    } else {
      eprintln("[connect] WARNING: Could not set default stock route via REST: {}",
               reply.error().display());
    }
  }
  // A route already found for the current account wins. Otherwise the written value is returned,
  // so with no routing at all the client gets kFallbackStockRoute.
  if (!route) route = value;
  return route;
}

}  // namespace vexmoril::dxtrade
