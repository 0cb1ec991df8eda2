/*
 * Tests the DXtrade sign-in pieces against a local scripted HTTP server: how the cookie jar reads
 * Set-Cookie replies and builds its Cookie header, the exact header sets for each kind of request,
 * the account switch, CSRF token extraction and the full login. A login first GETs "/" to obtain
 * the token and the first cookies. It then POSTs JSON to /api/auth/login, and that reply must
 * report success. Most checks compare a recorded request header for header after caller_headers
 * removes what the HTTP agent adds itself, so the helper sets below fix both the names and the
 * order of every header.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "dxtrade/auth/account_switch.h"
#include "dxtrade/auth/cookie_jar.h"
#include "dxtrade/auth/header_sets.h"
#include "dxtrade/auth/login.h"
#include "dxtrade_fixture.h"
#include "net/http_agent.h"
#include "test_http_server.h"

namespace test_dxtrade_auth {

namespace {

using vexmoril::BrokerError;
using vexmoril::IoErrorKind;
using vexmoril::dxtrade::CookieJar;
using vexmoril::net::HttpHeaders;
using vexmoril::net::HttpMethod;
using vexmoril::net::make_http_agent;
using vexmoril::testing::make_test_session;
using vexmoril::testing::RecordedRequest;
using vexmoril::testing::ScriptedReply;
using vexmoril::testing::TestHttpServer;
using vexmoril::testing::WireHeaders;
namespace auth = vexmoril::dxtrade::auth;

// Client hint brand list sent as Sec-CH-UA by the page, login, trading and switch sets. The
// header-set test also pins its length at 65 characters, so an edit here must keep that check in
// step.
const std::string kBrandHints =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// The request's headers without those the agent adds on its own
// (Host, User-Agent, Content-Length and its own Cookie header ahead of ours).
WireHeaders caller_headers(const RecordedRequest& request, std::size_t agent_cookies = 0) {
  WireHeaders out;
  for (const auto& [name, value] : request.headers) {
    // Names are matched with exact letter case, so the agent must spell these three headers this
    // way for them to be stripped.
    if (name == "Host" || name == "User-Agent" || name == "Content-Length") continue;
    // The agent's own Cookie headers come first on the wire, so the first agent_cookies Cookie
    // headers are dropped and any later ones (the jar's) are kept. With the default of 0, every
    // Cookie header is kept.
    if (name == "Cookie" && agent_cookies > 0) {
      --agent_cookies;
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

// Concatenates the parts in the order given, keeping duplicates, so an expected set can be built
// from the shared head and tail pieces plus the headers of one set.
WireHeaders join(std::initializer_list<WireHeaders> parts) {
  WireHeaders out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Expected headers of the login page GET, in wire order. That request carries no Cookie,
// Content-Type, Origin or Referer header.
WireHeaders login_page_set() {
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Sec-CH-UA", kBrandHints},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

// The login set's first five headers, which the trading and switch sets share.
WireHeaders login_set_head() {
  return {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
  };
}

// Its headers 6 to 13; the Cookie header follows.
WireHeaders login_set_tail(const std::string& base) {
  // base is the server's origin. Origin is sent as given, and Referer is the origin plus a single
  // slash.
  return {
      {"Sec-CH-UA", kBrandHints},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base},
      {"Referer", base + "/"},
  };
}

// Each case feeds one or more Set-Cookie values and states the whole jar afterwards. Name and
// value are trimmed, and only the first '=' splits them. Attributes after ';' are dropped, and a
// pair with no '=' is ignored. An empty name is kept, a later value for the same name wins, and an
// empty value is stored rather than deleting the cookie.
TEST(CookieJarTest, StoresSetCookieValuesByTheJarRules) {
  const struct {
    std::vector<std::string> set_cookies;
    CookieJar expected;
  } cases[] = {
      {{"sid=abc; Path=/; HttpOnly"}, {{"sid", "abc"}}},
      {{" a = b ; Path=/"}, {{"a", "b"}}},
      {{"a=b=c"}, {{"a", "b=c"}}},
      {{"flag; Path=/"}, {}},
      {{"flag"}, {}},
      {{"=x"}, {{"", "x"}}},
      {{"sid=1", "sid=2"}, {{"sid", "2"}}},
      {{"sid=; Max-Age=0"}, {{"sid", ""}}},
      {{"a=1", "b=2; Secure"}, {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    // A non-cookie header comes first, so store_cookies has to pick the Set-Cookie entries out of
    // other headers instead of reading every entry as a cookie.
    HttpHeaders headers = {{"Content-Type", "text/html"}};
    for (std::size_t i = 0; i < c.set_cookies.size(); ++i) {
      // Any letter case of the header name counts.
      headers.emplace_back(i % 2 == 0 ? "Set-Cookie" : "set-cookie", c.set_cookies[i]);
    }
    CookieJar jar;
    auth::store_cookies(jar, headers);
    // Only the first Set-Cookie value is streamed on failure, which is enough to tell the cases
    // apart.
    EXPECT_EQ(jar, c.expected) << c.set_cookies[0];
  }
}

// The second store uses an upper-case header name and replaces sid in place, leaving other
// untouched, so the jar never holds two values for one name.
TEST(CookieJarTest, ReplacementKeepsOneValuePerName) {
  CookieJar jar;
  auth::store_cookies(jar, {{"Set-Cookie", "sid=old"}, {"Set-Cookie", "other=1"}});
  auth::store_cookies(jar, {{"SET-COOKIE", "sid=new; Path=/"}});
  EXPECT_EQ(jar, (CookieJar{{"sid", "new"}, {"other", "1"}}));
  const std::string header = auth::cookie_header(jar);
  // Both orders are accepted because these tests do not fix the jar's iteration order.
  EXPECT_THAT(header, testing::AnyOf("sid=new; other=1", "other=1; sid=new"));
}

// The header is name=value pairs joined by "; " with no quoting or escaping. An empty jar gives an
// empty string, an empty name still gets its '=', and spaces and double quotes pass through as
// they are.
TEST(CookieJarTest, CookieHeaderJoinsPairsUnquoted) {
  EXPECT_EQ(auth::cookie_header({}), "");
  EXPECT_EQ(auth::cookie_header({{"", "x"}}), "=x");
  EXPECT_EQ(auth::cookie_header({{"q", "a b\"c"}}), "q=a b\"c");
  EXPECT_THAT(auth::cookie_header({{"a", "1"}, {"b", "2"}}), testing::AnyOf("a=1; b=2", "b=2; a=1"));
}

// Every set as it goes over the wire: exact names, letter case, order and values.
TEST(HeaderSetsTest, SetsOnTheWireWithEmptyValuesKept) {
  // Each set is sent through a real agent and read back as the server recorded it, so the test
  // covers what reaches the wire, not just the vector the builder returns.
  TestHttpServer server;
  server.route("/h", ScriptedReply::text(200, "ok"));
  auto agent = make_http_agent();
  const std::string base = server.base_url();
  const CookieJar empty_jar;
  const CookieJar jar = {{"sid", "abc"}};

  const WireHeaders login_page = login_page_set();
  const WireHeaders login_head = login_set_head();
  const WireHeaders login_tail = login_set_tail(base);

  // method defaults to POST. Only the page set goes as GET, and the user settings set as PUT.
  const struct {
    const char* name;
    HttpHeaders headers;
    WireHeaders expected;
    HttpMethod method = HttpMethod::Post;
  } cases[] = {
      {"login page", auth::login_page_headers(), login_page, HttpMethod::Get},
      {"login, empty jar", auth::login_headers(base, empty_jar),
       join({login_head, login_tail, {{"Cookie", ""}}})},
      {"login", auth::login_headers(base, jar), join({login_head, login_tail, {{"Cookie", "sid=abc"}}})},
      {"trading", auth::trading_headers(base, "tok", "T-1", jar),
       join({login_head, {{"X-CSRF-Token", "tok"}, {"X-Atmosphere-tracking-id", "T-1"}}, login_tail,
             {{"Cookie", "sid=abc"}}})},
      {"trading, all empty", auth::trading_headers(base, "", "", empty_jar),
       join({login_head, {{"X-CSRF-Token", ""}, {"X-Atmosphere-tracking-id", ""}}, login_tail,
             {{"Cookie", ""}}})},
      {"switch", auth::switch_headers(base, "", jar),
       join({login_head, {{"X-CSRF-Token", ""}}, login_tail, {{"Cookie", "sid=abc"}}})},
      {"user settings", auth::user_settings_headers("tok", empty_jar),
       {{"Content-Type", "application/json; charset=UTF-8"}, {"X-CSRF-Token", "tok"}, {"Cookie", ""}},
       HttpMethod::Put},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    // A GET goes without a body. The others send "{}", so the agent adds a Content-Length, which
    // caller_headers then strips.
    const auto body = c.method == HttpMethod::Get ? std::nullopt : std::optional<std::string>("{}");
    ASSERT_TRUE(agent->send({c.method, base + "/h", c.headers, body})) << c.name;
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u) << c.name;
    // No agent cookies are skipped: this server sends no Set-Cookie, so every Cookie header seen
    // comes from the set itself. An empty jar still yields a Cookie header with an empty value.
    EXPECT_EQ(caller_headers(recorded[0]), c.expected) << c.name;
  }
  // The expected sets above are built from the same constant, so they would not notice an
  // accidental edit to it; this length check does.
  EXPECT_EQ(kBrandHints.size(), 65u);
}

// The switch posts to /api/accounts/switch with the account id in the query, then merges the
// reply's cookies into the session jar alongside the cookies already there.
TEST(AccountSwitchTest, SendsSwitchSetAndStoresCookies) {
  TestHttpServer server;
  server.route("/api/accounts/switch", ScriptedReply::text(200, "").header("Set-Cookie", "acct=9; Path=/"));
  auto session = make_test_session(server.base_url(), "tok", {{"sid", "abc"}});
  // The id contains a space and an '&'. The expected target shows the space encoded as %20 while
  // the '&' is left as it is.
  ASSERT_TRUE(auth::switch_account(*session, "D 1&x"));
  EXPECT_EQ(*session->cookies.lock(), (CookieJar{{"sid", "abc"}, {"acct", "9"}}));
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/api/accounts/switch?accountId=D%201&x");
  // The switch sends an empty body, so Content-Length is 0.
  EXPECT_EQ(recorded[0].value("Content-Length"), "0");
  EXPECT_EQ(recorded[0].value("X-CSRF-Token"), "tok");
  EXPECT_EQ(recorded[0].value("Cookie"), "sid=abc");
  // The switch set carries the CSRF token but no tracking id, which sets it apart from the trading
  // set.
  EXPECT_FALSE(recorded[0].value("X-Atmosphere-tracking-id"));
  // The switch set exactly as the request carries it.
  EXPECT_EQ(caller_headers(recorded[0]),
            join({login_set_head(), {{"X-CSRF-Token", "tok"}}, login_set_tail(server.base_url()),
                  {{"Cookie", "sid=abc"}}}));
}

// A 403 is written to stderr with status, account and reply body, yet switch_account still returns
// success and the refused reply's cookies are stored.
TEST(AccountSwitchTest, RefusalIsReportedAndCountsAsSuccess) {
  TestHttpServer server;
  server.route("/api/accounts/switch", ScriptedReply::text(403, "denied").header("Set-Cookie", "after=403"));
  // Empty token and, through the default argument, an empty jar, so afterwards the jar holds only
  // the reply's cookie.
  auto session = make_test_session(server.base_url(), "");
  testing::internal::CaptureStderr();
  const auto result = auth::switch_account(*session, "123");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result);
  EXPECT_EQ(err, "[auth] switch_account got 403 for account 123: denied\n");
  EXPECT_EQ(*session->cookies.lock(), (CookieJar{{"after", "403"}}));
}

TEST(AccountSwitchTest, UnreachableServerFailsAndLeavesJar) {
  std::uint16_t port = 0;
  {
    // The server is created and destroyed inside a block to obtain a port it no longer listens on.
    TestHttpServer gone;
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto agent = make_http_agent();
  // A direct send to the same URL yields the agent's own error text, which the switch's error is
  // compared with below.
  const auto direct = agent->send({HttpMethod::Post, base + "/api/accounts/switch?accountId=1", {}, std::nullopt});
  ASSERT_FALSE(direct);

  auto session = make_test_session(base, "tok", {{"sid", "abc"}}, agent);
  const auto result = auth::switch_account(*session, "1");
  ASSERT_FALSE(result);
  // A transport failure surfaces as BrokerError::Http, not as Io.
  const auto* http = result.error().get_if<BrokerError::Http>();
  ASSERT_NE(http, nullptr);
  // The agent's own text, no prefix of ours.
  EXPECT_EQ(http->text.substr(0, 20), direct.error().display().substr(0, 20));
  // When no reply arrives, the jar is left exactly as it was.
  EXPECT_EQ(*session->cookies.lock(), (CookieJar{{"sid", "abc"}}));
}

// find_csrf_token looks for the first exact, case-sensitive name="csrf" and returns the value of
// the next content="..." after it, even in a later tag; a content attribute placed before the name
// is passed over. HTML entities are not decoded, and a missing or unterminated content gives an
// empty token. Only the first csrf name counts, so an empty first content wins over a later one.
TEST(CsrfTokenTest, TakesContentAfterFirstCsrfName) {
  const struct {
    const char* page;
    const char* token;
  } cases[] = {
      {R"(<meta name="csrf" content="tok123">)", "tok123"},
      {R"(<html><meta name="csrf"><meta name="other" content="later">)", "later"},
      {R"(<meta content="before" name="csrf"><p content="after">)", "after"},
      {R"(<meta name="csrf" content="a&amp;b">)", "a&amp;b"},
      {R"(<meta name="CSRF" content="x">)", ""},
      {R"(<meta name="csrf">)", ""},
      {R"(<meta name="csrf" content="unterminated)", ""},
      {R"(<meta content="x">)", ""},
      {R"(<meta name="csrf" content=""><meta name="csrf" content="second">)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::find_csrf_token(c.page), c.token) << c.page;
}

// Fixture whose "/" route serves a page with token tok-1 and two Set-Cookie headers. Each test
// sets the login reply and may reroute "/".
class LoginTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.route("/", ScriptedReply::text(200, R"(<html><head><meta name="csrf" content="tok-1"></head>)")
                           .header("Set-Cookie", "page=1; Path=/")
                           .header("Set-Cookie", "JSESSIONID=s1; HttpOnly"));
  }
  // Replacing the route changes the reply for every later login in the same test.
  void login_replies(ScriptedReply reply) { server_.route("/api/auth/login", std::move(reply)); }
  // The token the login leaves in the session; `jar` gets the session's cookies.
  vexmoril::Result<std::string> login(CookieJar& jar) {
    // Every call builds a new session with an empty token and jar, but reuses agent_, so cookies
    // the agent stored from earlier replies can go out in its own Cookie header.
    auto session = make_test_session(server_.base_url(), "", {}, agent_);
    // The password contains a double quote, so the body check can see it JSON-escaped.
    const auto signed_in = auth::login(*session, "user", "s3cret\"pw");
    // The jar is copied before the result is checked, so failing cases can still inspect the
    // cookies stored up to the failure.
    jar = session->cookies.copy();
    if (!signed_in) return std::unexpected(signed_in.error());
    return session->csrf_token;
  }

  TestHttpServer server_;
  std::shared_ptr<vexmoril::net::HttpAgent> agent_ = make_http_agent();
};

TEST_F(LoginTest, SucceedsWithTokenAndCookiesOfBothReplies) {
  login_replies(ScriptedReply::json(200, R"({"loginInfoTO":{"successful":true,"user":"u"}})")
                    .header("Set-Cookie", "auth=ok; Path=/"));
  CookieJar jar;
  testing::internal::CaptureStderr();
  const auto token = login(jar);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "tok-1");
  EXPECT_EQ(jar, (CookieJar{{"page", "1"}, {"JSESSIONID", "s1"}, {"auth", "ok"}}));
  // Nothing written to stderr during the login contains the password.
  EXPECT_EQ(err.find("s3cret"), std::string::npos);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line, "GET / HTTP/1.1");
  // The page GET goes out before any cookie exists, so it has no Cookie header at all.
  EXPECT_TRUE(requests[0].values("Cookie").empty());
  EXPECT_EQ(requests[1].request_line, "POST /api/auth/login HTTP/1.1");
  // Keys are sorted, and the password's quote is escaped as \".
  EXPECT_EQ(requests[1].body, R"({"password":"s3cret\"pw","username":"user"})");
  // The token read from the page is kept in the session, but the login post does not send it.
  EXPECT_FALSE(requests[1].value("X-CSRF-Token"));
  // The agent's own store adds its Cookie header ahead of the jar's.
  const auto cookies = requests[1].values("Cookie");
  // Two Cookie headers: one from the agent's store and one from the jar's set, each holding both
  // page cookies in either order.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_THAT(cookies[1], testing::AnyOf("page=1; JSESSIONID=s1", "JSESSIONID=s1; page=1"));
  EXPECT_THAT(cookies[0], testing::AnyOf("page=1; JSESSIONID=s1", "JSESSIONID=s1; page=1"));
  // The page set exactly as the request carries it, not only as built.
  EXPECT_EQ(caller_headers(requests[0]), login_page_set());
}

// Server text that would put headers of its own on a request never reaches the wire.
TEST_F(LoginTest, LineBreaksInServerTextAreNotSentOn) {
  // The token is kept as the page gives it; the login set carries none, but
  // the switch that would carry it is refused.
  server_.route("/", ScriptedReply::text(200, "<meta name=\"csrf\" content=\"abc\r\nX-Injected: yes\">"));
  login_replies(ScriptedReply::json(200, R"({"loginInfoTO":{"successful":true}})"));
  server_.route("/api/accounts/switch", ScriptedReply::text(200, ""));
  auto session = make_test_session(server_.base_url(), "", {}, agent_);
  ASSERT_TRUE(auth::login(*session, "user", "pw"));
  // The token is stored exactly as found, CR LF included.
  EXPECT_EQ(session->csrf_token, "abc\r\nX-Injected: yes");
  const auto switched = auth::switch_account(*session, "1");
  // The agent refuses a header value that contains a line break and names the header in its
  // message, so no switch request reaches the server.
  ASSERT_FALSE(switched);
  EXPECT_TRUE(switched.error().is<BrokerError::Http>());
  EXPECT_THAT(switched.error().message(), testing::HasSubstr("\"X-CSRF-Token\""));
  EXPECT_TRUE(server_.requests_to("/api/accounts/switch").empty());

  // A cookie value with a bare CR is stored, and the login post that would carry it refused.
  server_.route("/", ScriptedReply::text(200, "<html>").header("Set-Cookie", "sid=abc\rX-Injected: yes"));
  CookieJar jar;
  const auto result = login(jar);
  // The login fails at the post, because the jar's Cookie header would carry that CR.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<BrokerError::Http>());
  EXPECT_THAT(result.error().message(), testing::HasSubstr("\"Cookie\""));
  EXPECT_EQ(jar.at("sid"), "abc\rX-Injected: yes");
  EXPECT_EQ(server_.requests_to("/api/auth/login").size(), 1u);  // the first login's only
  // No recorded request carried a header named X-Injected.
  for (const auto& request : server_.requests()) EXPECT_FALSE(request.value("X-Injected"));
}

// Status and headers came, the body stopped: the read error with the
// time-out's own text, after the reply's cookies were stored.
TEST_F(LoginTest, BodyThatStopsArrivingFailsWithTheTimeOut) {
  vexmoril::net::HttpAgentOptions options;
  // Long enough for the status and headers on a loaded machine.
  options.request_timeout = std::chrono::seconds(1);
  // agent_ is replaced before any login, so the fixture's login helper uses the short time-out.
  agent_ = make_http_agent(options);
  ScriptedReply page = ScriptedReply::text(200, R"(<meta name="csrf" content="t">)").header("Set-Cookie", "page=1");
  ScriptedReply accepted =
      ScriptedReply::json(200, R"({"loginInfoTO":{"successful":true}})").header("Set-Cookie", "auth=ok");
  const struct {
    const char* name;
    bool stall_page;
    const char* stored;
  } cases[] = {{"login page", true, "page"}, {"login reply", false, "auth"}};
  for (const auto& c : cases) {
    ScriptedReply stalled = c.stall_page ? page : accepted;
    // stall_after makes the server stop partway into the body, after the status and headers are
    // out.
    stalled.stall_after = 5;
    // Both routes are set in every case, so the reply that should be whole is not left stalled
    // from the previous case.
    server_.route("/", c.stall_page ? stalled : page);
    login_replies(c.stall_page ? accepted : stalled);
    server_.clear_requests();
    CookieJar jar;
    const auto result = login(jar);
    ASSERT_FALSE(result) << c.name;
    const auto* io = result.error().get_if<BrokerError::Io>();
    ASSERT_NE(io, nullptr) << c.name << ": " << result.error().message();
    EXPECT_EQ(io->error.kind, IoErrorKind::TimedOut) << c.name;
    EXPECT_THAT(io->error.message, testing::HasSubstr("timed out")) << c.name;
    // The stalled reply's cookie is in the jar, so cookies are stored from the headers before the
    // body read fails.
    EXPECT_EQ(jar.count(c.stored), 1u) << c.name;
    // When the page stalls, the login stops there and never posts.
    EXPECT_EQ(server_.requests_to("/api/auth/login").size(), c.stall_page ? 0u : 1u) << c.name;
  }
}

// A reply over the agent's limit on reply bodies (a bomb that inflates past
// it among them) fails the login with the limit named, on either reply: at
// once for a body that goes on past it and then falls silent, and on the limit
// for a bomb that breaks off after it.
TEST_F(LoginTest, ReplyBodiesOverTheLimitFailTheLogin) {
  using vexmoril::testing::brotli_compress;
  using vexmoril::testing::gzip_compress;
  vexmoril::net::HttpAgentOptions options;
  // An 8 KiB limit, which the expected messages name as "8 KiB".
  options.max_body_size = 8 * 1024;
  // A long time-out. Failing in under half of it (checked below) shows that the limit ends the
  // read, not the clock.
  options.request_timeout = std::chrono::seconds(10);
  agent_ = make_http_agent(options);
  // 2 MiB of spaces compresses to a small body that inflates far past the limit.
  const std::string bomb(2 * 1024 * 1024, ' ');
  // Keeps the first three quarters of the compressed data, so the stream breaks off only after
  // decoding has passed the limit.
  const auto cut_off = [](const std::string& data) { return data.substr(0, data.size() * 3 / 4); };
  const ScriptedReply page = ScriptedReply::text(200, R"(<meta name="csrf" content="t">)");
  const ScriptedReply accepted = ScriptedReply::json(200, R"({"loginInfoTO":{"successful":true}})");
  // A 64 KiB chunked body that stalls at 9000, past the 8 KiB limit. The read must stop on the
  // limit itself, or it would wait for the time-out.
  ScriptedReply silent_after_limit = ScriptedReply::json(200, std::string(64 * 1024, ' '));
  silent_after_limit.chunked = true;
  silent_after_limit.stall_after = 9000;
  const struct {
    const char* name;
    ScriptedReply page;
    ScriptedReply answer;
    std::string failure;
  } cases[] = {
      {"page, gzip", ScriptedReply::text(200, gzip_compress(bomb)).header("Content-Encoding", "gzip"),
       accepted, "/ passes the 8 KiB limit on reply bodies once gzip-decoded"},
      {"page, gzip, cut off",
       ScriptedReply::text(200, cut_off(gzip_compress(bomb))).header("Content-Encoding", "gzip"), accepted,
       "/ passes the 8 KiB limit on reply bodies once gzip-decoded"},
      {"login reply, br", page, ScriptedReply::json(200, brotli_compress(bomb)).header("Content-Encoding", "br"),
       "/api/auth/login passes the 8 KiB limit on reply bodies once br-decoded"},
      {"login reply, br, cut off", page,
       ScriptedReply::json(200, cut_off(brotli_compress(bomb, 16))).header("Content-Encoding", "br"),
       "/api/auth/login passes the 8 KiB limit on reply bodies once br-decoded"},
      {"login reply, plain", page, ScriptedReply::json(200, std::string(9000, ' ')),
       "/api/auth/login passes the 8 KiB limit on reply bodies"},
      {"login reply, chunked, then silence", page, silent_after_limit,
       "/api/auth/login passes the 8 KiB limit on reply bodies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/", c.page);
    login_replies(c.answer);
    CookieJar jar;
    const auto start = std::chrono::steady_clock::now();
    const auto result = login(jar);
    // Every case must fail well within the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, options.request_timeout / 2);
    ASSERT_FALSE(result);
    // The message names the base URL and path, the limit and, for compressed bodies, the decoding
    // that crossed it.
    EXPECT_EQ(result.error(), BrokerError::http("the reply body from " + server_.base_url() + c.failure));
  }
}

// Any reply that does not hold loginInfoTO.successful as the JSON value true is a refusal: a
// string "true", null, a missing field, a top-level successful, an array or a bare number. The
// reply is quoted pretty-printed with two-space indents and sorted keys.
TEST_F(LoginTest, RefusalsQuoteTheReplyPrettyPrintedAndSorted) {
  const struct {
    const char* reply;
    const char* shown;
  } cases[] = {
      {R"({"loginInfoTO":{"successful":false,"reason":"bad"}})",
       "{\n  \"loginInfoTO\": {\n    \"reason\": \"bad\",\n    \"successful\": false\n  }\n}"},
      {R"({"loginInfoTO":{"successful":"true"}})",
       "{\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
      {R"({"loginInfoTO":{}})", "{\n  \"loginInfoTO\": {}\n}"},
      {R"({"successful":true,"b":[1,2]})", "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"successful\": true\n}"},
      {R"({"loginInfoTO":{"successful":null}})", "{\n  \"loginInfoTO\": {\n    \"successful\": null\n  }\n}"},
      {"[true]", "[\n  true\n]"},
      {"1", "1"},
  };
  for (const auto& c : cases) {
    login_replies(ScriptedReply::json(200, c.reply));
    CookieJar jar;
    const auto result = login(jar);
    ASSERT_FALSE(result) << c.reply;
    EXPECT_EQ(result.error(), BrokerError::login(std::string("Login failed: ") + c.shown)) << c.reply;
  }
}

TEST_F(LoginTest, RefusalTooDeepToRenderQuotesNothing) {
  const std::size_t depth = 100000;
  // 100000 nested arrays are still read as JSON and fail as a refusal, but they are too deep to
  // render, so the message stops after its prefix.
  login_replies(ScriptedReply::json(200, std::string(depth, '[') + std::string(depth, ']')));
  CookieJar jar;
  const auto result = login(jar);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BrokerError::login("Login failed: "));
}

// A body that is not JSON, is empty, or has text after a complete value fails as InvalidData with
// the "Failed to read JSON: " prefix, not as a refusal.
TEST_F(LoginTest, NonJsonReplyIsAnInvalidDataError) {
  const char* bodies[] = {"<html>error</html>", "", R"({"loginInfoTO":{"successful":true}} x)"};
  for (const char* body : bodies) {
    login_replies(ScriptedReply::text(200, body));
    CookieJar jar;
    const auto result = login(jar);
    ASSERT_FALSE(result) << body;
    const auto* io = result.error().get_if<BrokerError::Io>();
    ASSERT_NE(io, nullptr) << body;
    EXPECT_EQ(io->error.kind, IoErrorKind::InvalidData);
    EXPECT_EQ(io->error.message.rfind("Failed to read JSON: ", 0), 0u) << io->error.message;
  }
}

// A non-2xx login reply fails with status, full URL and body, and its Set-Cookie is not stored.
TEST_F(LoginTest, StatusErrorsFailWithReplyText) {
  login_replies(ScriptedReply::text(401, "unauthorized").header("Set-Cookie", "no=1"));
  CookieJar jar;
  const auto result = login(jar);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            BrokerError::http("HTTP 401 from " + server_.base_url() + "/api/auth/login: unauthorized"));
  EXPECT_EQ(jar.count("no"), 0u);

  // A failing page reply stops the login before the post and leaves the fresh jar empty.
  server_.route("/", ScriptedReply::text(503, "down"));
  CookieJar fresh;
  const auto page = login(fresh);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), BrokerError::http("HTTP 503 from " + server_.base_url() + "/: down"));
  EXPECT_TRUE(fresh.empty());
}

// A page without a token does not stop the login; the token is simply empty.
TEST_F(LoginTest, MissingTokenStillSignsIn) {
  server_.route("/", ScriptedReply::text(200, "<html>no token</html>"));
  login_replies(ScriptedReply::json(200, R"({"loginInfoTO":{"successful":true}})"));
  CookieJar jar;
  const auto token = login(jar);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "");
  const auto posts = server_.requests_to("/api/auth/login");
  ASSERT_EQ(posts.size(), 1u);
  // The login set exactly as the post carries it (no cookies anywhere, so
  // the agent adds no Cookie header of its own).
  EXPECT_EQ(caller_headers(posts[0]),
            join({login_set_head(), login_set_tail(server_.base_url()), {{"Cookie", ""}}}));
}

TEST_F(LoginTest, PageThatIsNotUtf8IsAnIoError) {
  // A page body that is not valid UTF-8 fails as an Io error before any post is made.
  server_.route("/", ScriptedReply::text(200, "\xff\xfe"));
  CookieJar jar;
  const auto result = login(jar);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<BrokerError::Io>());
  EXPECT_TRUE(server_.requests_to("/api/auth/login").empty());
}

}  // namespace

}  // namespace test_dxtrade_auth
