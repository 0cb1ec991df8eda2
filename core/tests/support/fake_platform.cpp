/*
 * A fake web trading platform for tests. An HTTP server serves a login page, a JSON login check,
 * account-switch and user-settings routes, and trading calls that always accept, while a websocket
 * endpoint at /client/connector plays scripted streams. The page and a successful login set the
 * two cookies the websocket endpoint is told to expect, together with the server's own base URL as
 * origin. Options come from the built-in sample account or from a JSON scenario that overrides it
 * key by key. Calling the history route pushes the stored history orders onto the open stream.
 */
#include "fake_platform.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexmoril::testing {

namespace {

// The CSRF token goes into a meta tag named csrf, inserted exactly as given with no HTML escaping.
std::string login_page(std::string_view csrf_token) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
         "<meta name=\"csrf\" content=\"" +
         std::string(csrf_token) +
         "\"><title>Fake platform</title></head><body>Sign in</body></html>";
}

// Appends the path and HttpOnly attributes to a Set-Cookie value, so "a=b" becomes "a=b; Path=/;
// HttpOnly".
std::string cookie_attributes(std::string_view cookie) {
  return std::string(cookie) + "; Path=/; HttpOnly";
}

// The Cookie header a client holds after loading the page and logging in: the page cookie, then
// the login cookie, joined by "; ". The switch cookie is not part of it.
std::string required_cookies() {
  return std::string(kPageCookie) + "; " + std::string(kLoginCookie);
}

}  // namespace

// A port of 0 uses TestHttpServer's default constructor; any other port is passed on to it.
FakePlatform::FakePlatform(FakePlatformOptions options, std::uint16_t port)
    : options_(std::move(options)),
      stream_(std::make_unique<WsEndpoint>()),
      http_(port == 0 ? std::make_unique<TestHttpServer>()
                      : std::make_unique<TestHttpServer>(port)) {
  // Expectations and stream scripts are set before the upgrade route is registered, so the first
  // upgrade already sees them.
  stream_->expect({.cookie = required_cookies(), .origin = http_->base_url()});
  stream_->set_scripts(options_.streams);
  http_->on_upgrade("/client/connector", ws_upgrade_handler(*stream_));
  add_routes();
}

FakePlatform::~FakePlatform() { stop(); }

// Streams first: the HTTP server waits for the threads that serve them.
void FakePlatform::stop() {
  // Streams first: the HTTP server waits for the threads that serve them.
  stream_->stop();
  http_->stop();
}

void FakePlatform::add_routes() {
  ScriptedReply page;
  page.status = 200;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"},
                  {"Set-Cookie", cookie_attributes(kPageCookie)}};
  page.body = login_page(options_.csrf_token);
  http_->route("/", std::move(page));

  // Username and password are captured by value, so later changes to options_ do not affect this
  // route. The body is parsed without exceptions; a malformed body is not an object and gets the
  // failure reply.
  http_->route("/api/auth/login", [username = options_.username,
                                   password = options_.password](const RecordedRequest& request) {
    nlohmann::json credentials = nlohmann::json::parse(request.body, nullptr, false);
    const bool matches = credentials.is_object() && credentials.value("username", "") == username &&
                         credentials.value("password", "") == password;
    // A failed login still answers HTTP 200 with successful false, and only a successful one sets
    // the login cookie.
    if (!matches) {
      return ScriptedReply::json(
          200, R"({"loginInfoTO":{"successful":false,"reason":"Invalid username or password"}})");
    }
    return ScriptedReply::json(200, R"({"loginInfoTO":{"successful":true}})")
        .header("Set-Cookie", cookie_attributes(kLoginCookie));
  });

  // Below 400 the switch answers JSON with that status and sets the switch cookie; at 400 or
  // above, for example 403, it answers plain text and sets no cookie.
  if (options_.switch_status < 400) {
    http_->route("/api/accounts/switch",
                 ScriptedReply::json(options_.switch_status, "{}")
                     .header("Set-Cookie", cookie_attributes(kSwitchCookie)));
  } else {
    http_->route("/api/accounts/switch",
                 ScriptedReply::text(options_.switch_status, "account switch refused"));
  }
  http_->route("/api/userSettings",
               ScriptedReply::json(options_.user_settings_status,
                                   options_.user_settings_status < 400 ? "{}" : R"({"error":"fake"})"));

  // Captures this, so options_ is read at request time. The orders reach the client on the
  // websocket, not in this reply; the account id is wrapped in quotes, while the sample frames
  // pass 1001 bare.
  http_->route("/api/orders/historyToOrders", [this](const RecordedRequest&) {
    if (options_.history_orders) {
      stream_->push_text(atmosphere_frame(
          envelope("ORDERS", options_.history_orders->dump(), "\"" + options_.history_account_id + "\"")));
    }
    return ScriptedReply::json(200, "{}");
  });

  // The trading calls answer like an accepting platform.
  for (const char* path :
       {"/api/orders/single", "/api/prospectiveMetrics/orders/single", "/api/orders/cancel",
        "/api/positions/close", "/api/instruments/subscribeInstrumentSymbols", "/api/marketdata",
        "/api/shortlocate/issue", "/api/shortlocate/accept", "/api/shortlocate/decline"}) {
    // Each of these paths answers 200 with an empty object whatever the request holds.
    http_->route(path, ScriptedReply::json(200, "{}"));
  }
  http_->route("/api/suggest", ScriptedReply::json(200, "[]"));
}

// ---- scenarios ------------------------------------------------------------

namespace {

// Fixed tracking id of the single sample stream.
const char* kSampleTrackingId = "5f0c2a7e-1b3d-4c8e-9a6f-0d2e4b6c8a10";

// Account 1001 is current and matches the id in every sample envelope; 1002 is a second, non-paper
// cash account.
nlohmann::json sample_accounts() {
  return {
      {"currentAccount",
       {{"id", 1001}, {"accountCode", "DEMO-PAPER"}, {"paperMoney", true}, {"cashType", "MARGIN"},
        {"tradeAssetTypes", {"STOCK"}}, {"currency", "USD"}}},
      {"availableAccounts",
       nlohmann::json::array(
           {{{"id", 1001}, {"accountCode", "DEMO-PAPER"}, {"paperMoney", true},
             {"cashType", "MARGIN"}, {"tradeAssetTypes", {"STOCK"}}, {"currency", "USD"}},
            {{"id", 1002}, {"accountCode", "DEMO-LIVE"}, {"paperMoney", false},
             {"cashType", "CASH"}, {"tradeAssetTypes", {"STOCK"}}, {"currency", "USD"}}})},
  };
}

// The figures agree with each other: equity and netLiquidation are both 100312.4, and dayNetPl
// 312.4 equals dayOpenPl 312.4 plus dayClosedPl 0.
nlohmann::json sample_metrics() {
  return {{"allMetrics",
           {{"availableFunds", 48250.75}, {"openPl", 312.4}, {"equity", 100312.4},
            {"initialMargin", 26030.0}, {"maintenanceMargin", 13015.0},
            {"netLiquidation", 100312.4}, {"cashWithoutLoan", 74282.4},
            {"stockBuyingPower", 96501.5}, {"settledFunds", 74282.4}, {"dayClosedPl", 0.0},
            {"dayNetPl", 312.4}, {"dayOpenPl", 312.4}}}};
}

// A long and a short position whose cost is quantity times cost basis: 100 × 189.5 = 18950 and -20
// × 421 = -8420.
nlohmann::json sample_positions() {
  return nlohmann::json::array(
      {{{"uid", "pos-1"}, {"accountId", "1001"},
        {"positionKey", {{"instrumentId", "AAPL"}, {"positionCode", "AAPL-1001"}}},
        {"quantity", 100.0}, {"cost", 18950.0}, {"costBasis", 189.5}, {"openCost", 18950.0},
        {"marginRate", 0.25}, {"time", 1765800000000LL}, {"modifiedTime", 1765800000000LL},
        {"symbol", "AAPL"}},
       {{"uid", "pos-2"}, {"accountId", "1001"},
        {"positionKey", {{"instrumentId", "MSFT"}, {"positionCode", "MSFT-1001"}}},
        {"quantity", -20.0}, {"cost", -8420.0}, {"costBasis", 421.0}, {"openCost", -8420.0},
        {"marginRate", 0.3}, {"time", 1765803600000LL}, {"modifiedTime", 1765803600000LL},
        {"symbol", "MSFT"}}});
}

// Two working orders with nothing filled, so remainingQuantity equals quantity for each.
nlohmann::json sample_orders() {
  return nlohmann::json::array(
      {{{"orderId", "5001"}, {"orderCode", "DX-5001"}, {"version", 1}, {"type", "LIMIT"},
        {"instrument", "AAPL"}, {"status", "WORKING"}, {"finalStatus", false}, {"side", "BUY"},
        {"tif", "DAY"}, {"orderChainId", "5001"}, {"quantity", 50.0}, {"limitPrice", 185.25},
        {"filledQuantity", 0.0}, {"remainingQuantity", 50.0}, {"createdTime", 1765807200000LL},
        {"modifiedTime", 1765807200000LL}},
       {{"orderId", "5002"}, {"orderCode", "DX-5002"}, {"version", 2}, {"type", "STOP"},
        {"instrument", "MSFT"}, {"status", "WORKING"}, {"finalStatus", false}, {"side", "BUY"},
        {"tif", "GTC"}, {"orderChainId", "5002"}, {"quantity", 20.0}, {"limitPrice", 440.0},
        {"filledQuantity", 0.0}, {"remainingQuantity", 20.0}, {"createdTime", 1765810800000LL},
        {"modifiedTime", 1765810800000LL}}});
}

// One completed market buy of 100 AAPL at 189.5, consistent with the cost basis of the sample AAPL
// position.
nlohmann::json sample_history_orders() {
  return nlohmann::json::array(
      {{{"orderId", "4990"}, {"orderCode", "DX-4990"}, {"version", 3}, {"type", "MARKET"},
        {"instrument", "AAPL"}, {"status", "COMPLETED"}, {"finalStatus", true}, {"side", "BUY"},
        {"tif", "DAY"}, {"orderChainId", "4990"}, {"quantity", 100.0}, {"averagePrice", 189.5},
        {"filledQuantity", 100.0}, {"remainingQuantity", 0.0}, {"createdTime", 1765800000000LL},
        {"lastFillTime", 1765800000500LL}}});
}

// Strings pass through without quotes; any other JSON value becomes its serialized text, so
// {"a":1} is sent as {"a":1}.
std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Keys are tried in the order frame, text, burst, ping, close, drop, and the first found wins, so
// a step with both frame and text becomes a frame. delay_ms defaults to 0.
WsAction action_from_json(const nlohmann::json& step) {
  if (!step.is_object()) throw std::runtime_error("a stream action must be an object");
  const auto delay = std::chrono::milliseconds(step.value("delay_ms", 0));
  if (step.contains("frame")) {
    const auto& frame = step["frame"];
    std::vector<std::string> messages;
    // A frame is either one message or an array of messages, each run through text_of.
    if (frame.is_array()) {
      for (const auto& message : frame) messages.push_back(text_of(message));
    } else {
      messages.push_back(text_of(frame));
    }
    return WsAction::frame(std::move(messages), delay);
  }
  if (step.contains("text")) return WsAction::text(text_of(step["text"]), delay);
  if (step.contains("burst")) {
    if (!step["burst"].is_array()) throw std::runtime_error("burst must be an array");
    std::vector<std::string> texts;
    for (const auto& text : step["burst"]) texts.push_back(text_of(text));
    return WsAction::burst(texts, delay);
  }
  // ping, close and drop count only when set to true; a step matching none of the keys throws with
  // its JSON in the message.
  if (step.value("ping", false)) return WsAction::ping(delay);
  if (step.value("close", false)) return WsAction::close(delay);
  if (step.value("drop", false)) return WsAction::drop(delay);
  throw std::runtime_error("unknown stream action: " + step.dump());
}

}  // namespace

// Six frames in a fixed order on one stream (accounts, metrics, positions, orders, routing,
// settings), plus history orders for the history route; every other option keeps its default.
FakePlatformOptions sample_platform() {
  FakePlatformOptions options;
  WsScript stream;
  stream.tracking_id = kSampleTrackingId;
  stream.actions = {
      WsAction::frame(envelope("ACCOUNTS", sample_accounts().dump(), "1001")),
      WsAction::frame(envelope("ACCOUNT_METRICS", sample_metrics().dump(), "1001")),
      WsAction::frame(envelope("POSITIONS", sample_positions().dump(), "1001")),
      WsAction::frame(envelope("ORDERS", sample_orders().dump(), "1001")),
      WsAction::frame(envelope("KEVR_DEFAULT_BROKERAGE_ROUTING",
                               R"({"defaultRoutes":{"1001":{"STOCK":"SMART"}}})")),
      WsAction::frame(envelope("USER_SETTINGS",
                               R"({"settings":{"DEFAULT_ORDER_ROUTE_1001 STOCK":"SMART"}})")),
  };
  options.streams = {stream};
  options.history_orders = sample_history_orders();
  return options;
}

// "sample" defaults to true, so an empty object yields the sample platform, and false starts from
// default options. Each scalar key overrides only when present; a present key of the wrong JSON
// type throws from value().
FakePlatformOptions platform_scenario_from_json(const nlohmann::json& scenario) {
  if (!scenario.is_object()) throw std::runtime_error("the scenario must be a JSON object");
  FakePlatformOptions options = scenario.value("sample", true) ? sample_platform()
                                                               : FakePlatformOptions{};
  options.username = scenario.value("username", options.username);
  options.password = scenario.value("password", options.password);
  options.csrf_token = scenario.value("csrf_token", options.csrf_token);
  options.switch_status = scenario.value("switch_status", options.switch_status);
  options.user_settings_status = scenario.value("user_settings_status", options.user_settings_status);
  // null clears the history orders, an array replaces them, and any other type throws.
  if (scenario.contains("history_orders")) {
    const auto& orders = scenario["history_orders"];
    if (orders.is_null()) {
      options.history_orders.reset();
    } else if (orders.is_array()) {
      options.history_orders = orders;
    } else {
      throw std::runtime_error("history_orders must be an array or null");
    }
  }
  options.history_account_id = scenario.value("history_account_id", options.history_account_id);
  // When present, streams replaces the sample streams entirely; an empty array leaves none.
  if (scenario.contains("streams")) {
    if (!scenario["streams"].is_array()) throw std::runtime_error("streams must be an array");
    options.streams.clear();
    for (const auto& stream : scenario["streams"]) {
      if (!stream.is_object()) throw std::runtime_error("a stream must be an object");
      WsScript script;
      // An absent or null tracking_id keeps the script's default; a non-string one throws from
      // get.
      if (stream.contains("tracking_id") && !stream["tracking_id"].is_null()) {
        script.tracking_id = stream["tracking_id"].get<std::string>();
      }
      script.refuse = stream.value("refuse", false);
      script.hold_upgrade = stream.value("hold_upgrade", false);
      // A stream without actions gets none.
      for (const auto& step : stream.value("actions", nlohmann::json::array())) {
        script.actions.push_back(action_from_json(step));
      }
      options.streams.push_back(std::move(script));
    }
  }
  return options;
}

// The file is read whole in binary mode.
FakePlatformOptions load_platform_scenario(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path.string());
  std::stringstream text;
  text << file.rdbuf();
  // JSON errors, including type errors from value() and get, are rethrown with the path as prefix;
  // the runtime errors of platform_scenario_from_json pass through without it.
  try {
    return platform_scenario_from_json(nlohmann::json::parse(text.str()));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(path.string() + ": " + e.what());
  }
}

}  // namespace vexmoril::testing
