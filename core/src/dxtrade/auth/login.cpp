/*
 * Logs a session in. It fetches the login page, stores its cookies and CSRF token, posts the
 * credentials as JSON, stores the reply's cookies, and accepts only a reply whose
 * loginInfoTO.successful is true. The CSRF token is written to the session only after that check,
 * so a failed login leaves the previous token in place. A refusal's JSON is rendered into the
 * error text unless the raw body nests deeper than the writer is allowed to recurse.
 */
#include "dxtrade/auth/login.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade/auth/header_sets.h"

namespace vexmoril::dxtrade::auth {

namespace {

// Deeper replies are not rendered: the JSON writer recurses once per level.
constexpr std::size_t kMaxRenderDepth = 500;

// Counts bracket depth outside strings. A backslash skips the next character, so an escaped quote
// does not end a string, and closers at depth 0 are ignored. For [{"a":"]"}] the result is 2.
std::size_t nesting_depth(std::string_view json) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string render_refusal(const nlohmann::json& reply, std::string_view body) {
  // Measured on the raw body before dump is tried, so a very deep reply yields an empty rendering.
  if (nesting_depth(body) > kMaxRenderDepth) return "";
  try {
    // Any writer error also gives an empty rendering, so a refusal always ends as a login error.
    return reply.dump(2);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

// "/loginInfoTO/successful" is the boolean true.
bool login_succeeded(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  const auto info = answer.find("loginInfoTO");
  if (info == answer.end() || !info->is_object()) return false;
  const auto successful = info->find("successful");
  return successful != info->end() && successful->is_boolean() && successful->get<bool>();
}

}  // namespace

std::string find_csrf_token(std::string_view page) {
  // Given <meta name="csrf" content="abc">, the result is abc. content=" is searched only from the
  // name onwards.
  const auto name = page.find(R"(name="csrf")");
  if (name == std::string_view::npos) return "";
  constexpr std::string_view content = R"(content=")";
  const auto value_start = page.find(content, name);
  if (value_start == std::string_view::npos) return "";
  const auto begin = value_start + content.size();
  const auto end = page.find('"', begin);
  if (end == std::string_view::npos) return "";
  return std::string(page.substr(begin, end - begin));
}

Result<void> login(Session& session, std::string_view username, std::string_view password) {
  net::HttpAgent& agent = *session.agent;
  net::HttpRequest page_request;
  page_request.method = net::HttpMethod::Get;
  page_request.url = session.base_url;
  page_request.headers = login_page_headers();
  const net::HttpResult page = agent.send(page_request);
  if (!page) return fail(net::from_http_error(page.error()));
  // The jar lock is held just for this statement. Cookies are stored before the body is read, so
  // they are kept even when the body fails.
  store_cookies(*session.cookies.lock(), page->headers);
  const Result<std::string> page_text = net::body_text(*page);
  if (!page_text) return fail(page_text.error());
  // An empty token is not an error; the login goes on without one.
  std::string csrf_token = find_csrf_token(*page_text);

  std::string credentials;
  try {
    credentials = nlohmann::json{{"password", password}, {"username", username}}.dump();
  } catch (const nlohmann::json::exception&) {
    // The writer's message would quote the offending bytes of the password.
    return fail(BrokerError::io(IoErrorKind::InvalidData, "login name or password is not valid UTF-8"));
  }
  net::HttpRequest login_request;
  login_request.method = net::HttpMethod::Post;
  login_request.url = fmt::format("{}/api/auth/login", session.base_url);
  // Built after the page's cookies are stored, so the POST carries them.
  login_request.headers = login_headers(session.base_url, *session.cookies.lock());
  login_request.body = std::move(credentials);
  const net::HttpResult reply = agent.send(login_request);
  if (!reply) return fail(net::from_http_error(reply.error()));
  store_cookies(*session.cookies.lock(), reply->headers);

  // A body that did not come whole fails with its own read error (a
  // time-out keeps its text), not as a JSON error.
  const Result<std::string_view> body = net::body_bytes(*reply);
  if (!body) return fail(body.error());
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return fail(BrokerError::io(IoErrorKind::InvalidData, fmt::format("Failed to read JSON: {}", e.what())));
  }
  if (!login_succeeded(answer)) {
    return fail(BrokerError::login(fmt::format("Login failed: {}", render_refusal(answer, *body))));
  }
  // Only a successful login replaces the session's token.
  session.csrf_token = std::move(csrf_token);
  return {};
}

}  // namespace vexmoril::dxtrade::auth
