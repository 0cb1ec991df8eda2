/*
 * These tests drive the HTTP agent from make_http_agent against a local TestHttpServer, which
 * records every request and answers with scripted or handler-built replies. The first tests check
 * what reaches the wire: header order and case, methods, Content-Length, query encoding, and the
 * refusal of headers that break the request. Then come reply handling: content codings, one size
 * limit on raw and decoded bodies, stalled bodies, redirects, the cookie store and connection
 * reuse. Failures split into status errors that still carry the reply and transport errors that
 * carry only text. from_http_error and body_text turn both kinds into BrokerError values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/http_agent.h"
#include "test_http_server.h"
#include "test_tls.h"

namespace test_http_agent {

namespace {

using namespace std::chrono_literals;
using vexmoril::BrokerError;
using vexmoril::IoErrorKind;
using vexmoril::net::HttpAgentOptions;
using vexmoril::net::HttpError;
using vexmoril::net::HttpHeaders;
using vexmoril::net::HttpMethod;
using vexmoril::net::HttpRequest;
using vexmoril::net::HttpReply;
using vexmoril::net::HttpTransportError;
using vexmoril::net::make_http_agent;
using vexmoril::testing::RecordedRequest;
using vexmoril::testing::ScopedEnv;
using vexmoril::testing::ScriptedReply;
using vexmoril::testing::TestCertificates;
using vexmoril::testing::TestHttpServer;

// The agent sends this User-Agent unless the caller overrides it, and the tests compare it
// verbatim.
constexpr const char* kChromeAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  // The function starts a server to obtain a port, then stops it, so connections to that port are
  // refused.
  TestHttpServer server;
  const auto port = server.port();
  server.stop();
  return port;
}

TEST(HttpAgentTest, SendsHeadersInGivenOrderAndCaseWithBody) {
  TestHttpServer server;
  server.route("/api/x", ScriptedReply::json(200, "{}"));
  auto agent = make_http_agent();
  // The list covers an empty value, an all-lower-case name and a quoted value, each of which must
  // go out exactly as given.
  const HttpHeaders headers = {{"Content-Type", "application/json; charset=UTF-8"},
                               {"X-CSRF-Token", ""},
                               {"x-lower", "v"},
                               {"Sec-CH-UA-Platform", "\"Linux\""}};
  const std::string body = R"({"a":1})";
  // The blank in the query goes out percent-encoded.
  ASSERT_TRUE(agent->send({HttpMethod::Post, server.base_url() + "/api/x?q=a b", headers, body}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  // The last 8 characters of the request line are the protocol version.
  EXPECT_EQ(r.request_line.substr(r.request_line.size() - 8), "HTTP/1.1");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.target, "/api/x?q=a%20b");
  // Only Host, the user agent and Content-Length come from the agent; no
  // Accept, Accept-Encoding or Expect of its own.
  const std::vector<std::string> names = {"Host", "User-Agent", "Content-Type", "X-CSRF-Token",
                                          "x-lower", "Sec-CH-UA-Platform", "Content-Length"};
  // Host and User-Agent come first, the caller's headers follow in order, and Content-Length comes
  // last.
  EXPECT_EQ(r.names(), names);
  EXPECT_EQ(r.value("User-Agent"), kChromeAgent);
  EXPECT_EQ(r.value("X-CSRF-Token"), "");
  EXPECT_EQ(r.value("Sec-CH-UA-Platform"), "\"Linux\"");
}

TEST(HttpAgentTest, MethodsAndEmptyBodies) {
  TestHttpServer server;
  server.route("/m", ScriptedReply::text(200, "ok"));
  auto agent = make_http_agent();
  // A missing body and an empty body differ only for GET and DELETE.
  const struct {
    HttpMethod method;
    std::optional<std::string> body;
    const char* wire_method;
    std::optional<std::string> content_length;
  } cases[] = {
      {HttpMethod::Get, std::nullopt, "GET", std::nullopt},
      {HttpMethod::Post, std::nullopt, "POST", "0"},
      {HttpMethod::Post, "", "POST", "0"},
      {HttpMethod::Put, R"({"instruments":[]})", "PUT", "18"},
      {HttpMethod::Delete, std::nullopt, "DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clearing the server leaves only this case's request in the record.
    server.clear_requests();
    const auto reply = agent->send({c.method, server.base_url() + "/m", {}, c.body});
    ASSERT_TRUE(reply) << c.wire_method << ": " << reply.error().display();
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, c.wire_method);
    EXPECT_EQ(recorded[0].value("Content-Length"), c.content_length) << c.wire_method;
    EXPECT_EQ(recorded[0].body, c.body.value_or(""));
  }
}

TEST(HttpAgentTest, LargeBodyIsSentWithoutExpectContinue) {
  TestHttpServer server;
  server.route("/big", ScriptedReply::text(200, "ok"));
  // The body is 2 MiB. libcurl by default adds Expect: 100-continue to large POST bodies, and this
  // test checks that the header is absent.
  const std::string body(2 * 1024 * 1024, 'x');
  const auto reply = make_http_agent()->send({HttpMethod::Post, server.base_url() + "/big", {}, body});
  ASSERT_TRUE(reply) << reply.error().display();
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_FALSE(recorded[0].value("Expect"));
  EXPECT_EQ(recorded[0].body.size(), body.size());
}

TEST(HttpAgentTest, ReplyCarriesStatusHeadersEverySetCookieAndDecodedBody) {
  TestHttpServer server;
  ScriptedReply reply = ScriptedReply::text(201, "compressed body text");
  // With gzip set, the server compresses the body. The agent then has to decode it even though the
  // caller asked for that coding themselves.
  reply.gzip = true;
  // The two Set-Cookie headers differ in name case. header_values must match either and keep both,
  // in order.
  reply.header("Set-Cookie", "sid=abc; Path=/; HttpOnly")
      .header("set-cookie", "csrf=x")
      .header("X-Other", "1");
  server.route("/r", reply);
  const auto result = make_http_agent()->send(
      {HttpMethod::Get, server.base_url() + "/r", {{"Accept-Encoding", "gzip, deflate, br, zstd"}}, std::nullopt});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->url, server.base_url() + "/r");
  EXPECT_EQ(result->body, "compressed body text");
  EXPECT_EQ(result->header_values("set-cookie"), (std::vector<std::string>{"sid=abc; Path=/; HttpOnly", "csrf=x"}));
  bool saw_other = false;
  for (const auto& [name, value] : result->headers) saw_other |= name == "X-Other" && value == "1";
  EXPECT_TRUE(saw_other);
  // The caller's Accept-Encoding is passed on unchanged.
  EXPECT_EQ(server.requests()[0].value("Accept-Encoding"), "gzip, deflate, br, zstd");
}

TEST(HttpAgentTest, DecodesGzipUnderEitherName) {
  TestHttpServer server;
  // Each pass replaces the route on /z, and 5000 repeated bytes give a body that visibly
  // compresses.
  for (const char* name : {"gzip", "x-gzip"}) {
    ScriptedReply reply = ScriptedReply::text(200, std::string(5000, 'z'));
    reply.gzip = true;
    reply.header("Content-Encoding", name);
    server.route("/z", reply);
    const auto result = make_http_agent()->send({HttpMethod::Get, server.base_url() + "/z", {}, std::nullopt});
    ASSERT_TRUE(result) << name << ": " << result.error().display();
    EXPECT_EQ(result->body, std::string(5000, 'z')) << name;
  }
}

// Codings we do not decode leave the body as it came instead of failing the call.
TEST(HttpAgentTest, ContentCodingsDecodedOrPassedOn) {
  TestHttpServer server;
  const std::string text = "{\"ok\":true}";
  const struct {
    const char* encoding;
    std::string sent;
    std::string received;
  } cases[] = {
      {"compress", "raw bytes", "raw bytes"},
      {"identity, foo", "raw bytes", "raw bytes"},
      {"foo, gzip", vexmoril::testing::gzip_compress(text), vexmoril::testing::gzip_compress(text)},
      {"identity", text, text},
      {"GZIP", vexmoril::testing::gzip_compress(text), text},
      {"deflate", vexmoril::testing::deflate_raw(text), text},
      {"gzip, gzip", vexmoril::testing::gzip_compress(vexmoril::testing::gzip_compress(text)), text},
      {"br", vexmoril::testing::brotli_compress(text), text},
      {"zstd", vexmoril::testing::zstd_compress(text), text},
      {"gzip, zstd", vexmoril::testing::zstd_compress(vexmoril::testing::gzip_compress(text)), text},
  };
  auto agent = make_http_agent();
  for (const auto& c : cases) {
    server.route("/e", ScriptedReply::text(200, c.sent).header("Content-Encoding", c.encoding));
    const auto reply = agent->send({HttpMethod::Get, server.base_url() + "/e", {}, std::nullopt});
    ASSERT_TRUE(reply) << c.encoding << ": " << reply.error().display();
    // The message argument is evaluated only when the check fails, which is only when body_error
    // is set.
    EXPECT_FALSE(reply->body_error) << c.encoding << ": " << reply->body_error->message;
    EXPECT_EQ(reply->body, c.received) << c.encoding;
  }

  // Data that does not decode, whole or cut short, is a body that cannot be
  // read; the reply stays.
  const std::string gzip = vexmoril::testing::gzip_compress(text);
  const std::string zstd = vexmoril::testing::zstd_compress(text);
  const std::string brotli = vexmoril::testing::brotli_compress(text);
  const struct {
    const char* encoding;
    std::string sent;
  } broken_cases[] = {
      {"gzip", "not gzip at all"},
      {"gzip", gzip.substr(0, gzip.size() - 4)},
      {"deflate", "not deflate"},
      {"br", brotli.substr(0, brotli.size() / 2)},
      {"zstd", "not zstd"},
      {"zstd", zstd.substr(0, zstd.size() - 2)},
  };
  for (const auto& c : broken_cases) {
    server.route("/e", ScriptedReply::text(200, c.sent).header("Content-Encoding", c.encoding));
    const auto broken = agent->send({HttpMethod::Get, server.base_url() + "/e", {}, std::nullopt});
    ASSERT_TRUE(broken) << c.encoding << ": " << broken.error().display();
    ASSERT_TRUE(broken->body_error) << c.encoding << " " << c.sent.size();
    // A body that won't decode gives a reply with a body error of kind InvalidData. Its message
    // names the coding from the header.
    EXPECT_EQ(broken->body_error->kind, IoErrorKind::InvalidData);
    EXPECT_THAT(broken->body_error->message,
                testing::StartsWith(std::string("could not decode the ") + c.encoding + " reply body: "));
    // body_text turns the body error into a BrokerError::Io instead of returning undecoded text.
    const auto text_of_broken = vexmoril::net::body_text(*broken);
    ASSERT_FALSE(text_of_broken);
    EXPECT_TRUE(text_of_broken.error().is<BrokerError::Io>());
  }
}

// Bodies at and around the multiples of the decoder's 16 KiB pieces, where a
// frame can end with the piece exactly full.
TEST(HttpAgentTest, ZstdBodiesOfEverySizeDecodeWhole) {
  TestHttpServer server;
  auto agent = make_http_agent();
  // The sizes fall just below, on and just above the 16 KiB boundaries, plus a few larger
  // multiples.
  for (const std::size_t size : {16383u, 16384u, 16385u, 32768u, 49152u, 131072u, 1048576u}) {
    std::string text(size, '\0');
    // The pattern changes with both i and i / 331 so the text does not collapse to a tiny frame.
    // For example, i = 1 gives 'h', and i = 331 gives (2317 + 1) % 26 = 4, which is 'e'.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 331) % 26);
    server.route("/z", ScriptedReply::text(200, vexmoril::testing::zstd_compress(text))
                           .header("Content-Encoding", "zstd"));
    const auto reply = agent->send({HttpMethod::Get, server.base_url() + "/z", {}, std::nullopt});
    ASSERT_TRUE(reply) << size << ": " << reply.error().display();
    EXPECT_FALSE(reply->body_error) << size << ": " << reply->body_error->message;
    EXPECT_EQ(reply->body.size(), size);
    // EXPECT_TRUE avoids printing megabyte strings when the check fails.
    EXPECT_TRUE(reply->body == text) << size;
  }
}

// One limit on a reply body, as it comes and once decoded: a larger one, a
// bomb that inflates past it included, fails the request with a transport
// error that names the limit, whatever the status. The limit holds while the
// body arrives and while it is decoded: a body that goes on past it and then
// falls silent fails at once, not at the time-out, and data that decodes past
// it before it breaks off or turns corrupt fails on the limit, not on the
// broken data.
TEST(HttpAgentTest, ReplyBodiesOverTheLimitFailTheRequest) {
  using namespace vexmoril::testing;
  // A limit of 4096 bytes appears as "4 KiB" in the error text.
  constexpr std::size_t kLimit = 4096;
  const std::string at_limit(kLimit, 'a');
  const std::string over(kLimit + 1, 'a');
  // The bomb is 2 MiB of zeros, which compresses to a small fraction of the limit.
  const std::string bomb(2 * 1024 * 1024, '\0');  // 2 KiB at most in any of the codings
  const std::string gzip_bomb = gzip_compress(bomb);
  const std::string zlib_bomb = zlib_compress(bomb);
  const std::string raw_bomb = deflate_raw(bomb);
  const std::string zstd_bomb = zstd_compress(bomb);
  const std::string long_body(64 * 1024, 'x');
  // The lambda keeps the first three quarters of the data.
  const auto cut_off = [](const std::string& data) { return data.substr(0, data.size() * 3 / 4); };
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* encoding;  // none: sent as it is
    bool chunked;
    std::optional<std::string> decoded_by;  // the coding named in the error; none: fits
    // decoded_by has three meanings: unset means the body fits, empty means the raw body is over
    // the limit, and a coding name means the body went over while being decoded.
    std::optional<std::size_t> stall_after = std::nullopt;  // body bytes sent before the silence
  } cases[] = {
      {"plain, at the limit", 200, at_limit, nullptr, false, std::nullopt},
      {"plain, chunked, at the limit", 200, at_limit, nullptr, true, std::nullopt},
      {"gzip, decoded to the limit", 200, gzip_compress(at_limit), "gzip", false, std::nullopt},
      {"plain, over", 200, over, nullptr, false, ""},
      {"plain, chunked, over", 200, over, nullptr, true, ""},
      {"plain, over, refused", 500, over, nullptr, true, ""},
      {"plain, large", 200, std::string(512 * 1024, 'x'), nullptr, true, ""},
      {"plain, announced over, then silence", 200, long_body, nullptr, false, "", 2 * kLimit},
      {"plain, chunked, over, then silence", 200, long_body, nullptr, true, "", 2 * kLimit},
      {"gzip, decoded over", 200, gzip_compress(over), "gzip", false, "gzip"},
      {"gzip bomb", 200, gzip_bomb, "gzip", false, "gzip"},
      {"gzip bomb, refused", 403, gzip_bomb, "gzip", true, "gzip"},
      {"zlib deflate bomb", 200, zlib_bomb, "deflate", false, "deflate"},
      {"raw deflate bomb", 200, raw_bomb, "deflate", false, "deflate"},
      {"brotli bomb", 200, brotli_compress(bomb), "br", false, "br"},
      {"zstd bomb", 200, zstd_bomb, "zstd", false, "zstd"},
      {"bomb under a second coding", 200, gzip_compress(zstd_bomb), "zstd, gzip", false, "zstd"},
      {"gzip bomb, cut off", 200, cut_off(gzip_bomb), "gzip", false, "gzip"},
      {"gzip bomb, then a broken member", 200, gzip_bomb + "\x1f\x8bjunk", "gzip", false, "gzip"},
      {"zlib deflate bomb, cut off", 200, cut_off(zlib_bomb), "deflate", false, "deflate"},
      {"raw deflate bomb, cut off", 200, cut_off(raw_bomb), "deflate", false, "deflate"},
      // In the default window the decoder hands out this bomb's text only at
      // its end, which a cut never reaches.
      {"brotli bomb, cut off", 200, cut_off(brotli_compress(bomb, 16)), "br", false, "br"},
      {"zstd bomb, cut off", 200, cut_off(zstd_bomb), "zstd", false, "zstd"},
      {"zstd bomb, then a broken frame", 200, zstd_bomb + "junk", "zstd", false, "zstd"},
  };
  HttpAgentOptions options;
  options.max_body_size = kLimit;
  options.request_timeout = 10s;
  auto agent = make_http_agent(options);
  TestHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What is decoded past the limit came in under it.
    if (c.decoded_by && !c.decoded_by->empty()) {
      ASSERT_LE(c.body.size(), kLimit);
    }
    ScriptedReply reply = ScriptedReply::text(c.status, c.body);
    if (c.encoding) reply.header("Content-Encoding", c.encoding);
    reply.chunked = c.chunked;
    reply.stall_after = c.stall_after;
    server.route("/b", reply);
    const auto start = std::chrono::steady_clock::now();
    const auto result = agent->send({HttpMethod::Get, server.base_url() + "/b", {}, std::nullopt});
    // Every case must finish in under half the time-out. That shows stalled bodies fail on the
    // limit, not on the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, options.request_timeout / 2);
    if (!c.decoded_by) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_FALSE(result->body_error);
      EXPECT_EQ(result->body, at_limit);
      continue;
    }
    if (result) {
      ADD_FAILURE() << "accepted" << (result->body_error ? ", body error: " + result->body_error->message : "");
      continue;
    }
    ASSERT_NE(result.error().transport_error(), nullptr) << result.error().display();
    // The wording is fixed: the URL, the limit in KiB, and a suffix naming the coding when the
    // limit was hit while decoding.
    std::string expected = "the reply body from " + server.base_url() + "/b passes the 4 KiB limit on reply bodies";
    if (!c.decoded_by->empty()) expected += " once " + *c.decoded_by + "-decoded";
    EXPECT_EQ(result.error().display(), expected);
    // from_http_error keeps the same text inside BrokerError::http.
    EXPECT_EQ(vexmoril::net::from_http_error(result.error()), BrokerError::http(expected));
  }
  // The agent stays usable.
  server.route("/b", ScriptedReply::text(200, "small"));
  const auto after = agent->send({HttpMethod::Get, server.base_url() + "/b", {}, std::nullopt});
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->body, "small");
}

// Values put into a query unchanged (ids, symbols, search texts) reach the
// server as sent: the URL is neither re-encoded nor refused. Only blanks,
// control characters and bytes above ASCII go out percent-encoded.
TEST(HttpAgentTest, QueryValuesReachTheServerAsSent) {
  TestHttpServer server;
  server.route("/api/q", ScriptedReply::text(200, "ok"));
  auto agent = make_http_agent();
  const struct {
    std::string query;
    std::string on_the_wire;
  } cases[] = {
      {"accountId=12345&orderChainId=abc-1", "accountId=12345&orderChainId=abc-1"},
      {"symbol=BRK.B&timezoneOffset=-300&withExDividends=true", "symbol=BRK.B&timezoneOffset=-300&withExDividends=true"},
      {"text=S&P 500", "text=S&P%20500"},
      {"text=caf\xc3\xa9", "text=caf%C3%A9"},
      {"text=a+b%2Fc%zz%", "text=a+b%2Fc%zz%"},
      {"text=\"<>|{}^`'!$()*,;:@[]", "text=\"<>|{}^`'!$()*,;:@[]"},
      {"text=../x/./y?z=1", "text=../x/./y?z=1"},
      {"from=-9223372036854775808&to=9223372036854775807", "from=-9223372036854775808&to=9223372036854775807"},
      {"accountId=&symbol=&quantity=0", "accountId=&symbol=&quantity=0"},
      {"text=tab\there", "text=tab%09here"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    const auto reply = agent->send({HttpMethod::Get, server.base_url() + "/api/q?" + c.query, {}, std::nullopt});
    ASSERT_TRUE(reply) << c.query << ": " << reply.error().display();
    ASSERT_EQ(server.requests().size(), 1u) << c.query;
    EXPECT_EQ(server.requests()[0].target, "/api/q?" + c.on_the_wire) << c.query;
  }
}

// Header names and values partly come from servers (a page's CSRF token,
// cookie values): none that would break the request line structure is sent.
TEST(HttpAgentTest, RefusesHeadersThatWouldBreakTheRequest) {
  TestHttpServer server;
  server.route("/h", ScriptedReply::text(200, "ok"));
  auto agent = make_http_agent();
  const struct {
    std::string name;
    std::string value;
    const char* shown_name;
  } refused[] = {
      {"X-CSRF-Token", "abc\r\nX-Injected: yes", "\"X-CSRF-Token\""},
      {"Cookie", "sid=abc\rX-Injected: yes", "\"Cookie\""},
      {"Cookie", "sid=abc\nX-Injected: yes", "\"Cookie\""},
      {"X-Nul", std::string("a\0b", 3), "\"X-Nul\""},
      {"X-Del", "a\x7f", "\"X-Del\""},
      {"X-Esc", "a\x1b[0m", "\"X-Esc\""},
      {"X-Bad Name", "v", "\"X-Bad Name\""},
      {"X-Bad:Name", "v", "\"X-Bad:Name\""},
      {"X-Bad\r\nX-Injected", "v", "\"X-Bad\\r\\nX-Injected\""},
      {"", "v", "\"\""},
  };
  for (const auto& c : refused) {
    const auto reply = agent->send(
        {HttpMethod::Post, server.base_url() + "/h", {{"Accept", "*/*"}, {c.name, c.value}}, "{}"});
    // The refusal happens before anything is sent, as a transport error whose text names the
    // header.
    ASSERT_FALSE(reply) << c.shown_name;
    ASSERT_NE(reply.error().transport_error(), nullptr) << c.shown_name;
    EXPECT_THAT(reply.error().display(), testing::HasSubstr(c.shown_name));
    EXPECT_EQ(vexmoril::net::from_http_error(reply.error()), BrokerError::http(reply.error().display()));
  }
  // After all the refused cases, the server must have recorded no request at all.
  EXPECT_TRUE(server.requests().empty());

  // Tab and bytes above ASCII are legal in a value.
  ASSERT_TRUE(agent->send({HttpMethod::Get, server.base_url() + "/h", {{"X-Tab", "a\tb \xc3\xa9"}}, std::nullopt}));
  EXPECT_EQ(server.requests().at(0).value("X-Tab"), "a\tb \xc3\xa9");

  // Nor does the agent's own cookie store pass such a cookie on.
  server.route("/set", ScriptedReply::text(200, "ok").header("Set-Cookie", "sid=abc\rX-Injected: yes"));
  ASSERT_TRUE(agent->send({HttpMethod::Get, server.base_url() + "/set", {}, std::nullopt}));
  ASSERT_TRUE(agent->send({HttpMethod::Get, server.base_url() + "/h", {}, std::nullopt}));
  // Every recorded request is checked, so the cookie must also be kept out of the second request.
  for (const auto& request : server.requests()) EXPECT_FALSE(request.value("X-Injected"));
}

// A reply whose body stops arriving is still a reply: status and headers
// stand, and the body carries the time-out as its read error.
TEST(HttpAgentTest, BodyThatStopsArrivingKeepsTheReply) {
  TestHttpServer server;
  HttpAgentOptions options;
  // Long enough for the status and headers on a loaded machine.
  options.request_timeout = 1s;
  auto agent = make_http_agent(options);
  for (const int status : {200, 500}) {
    ScriptedReply reply = ScriptedReply::text(status, "0123456789").header("Set-Cookie", "k=v");
    // Only 4 of the 10 body bytes are sent before the server stops.
    reply.stall_after = 4;
    server.route("/s", reply);
    const auto result = agent->send({HttpMethod::Get, server.base_url() + "/s", {}, std::nullopt});
    // A 500 comes back as an error, so the reply is taken from status_error().
    const HttpReply* got = result ? &*result : result.error().status_error();
    ASSERT_NE(got, nullptr) << status << ": " << (result ? "" : result.error().display());
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->header_values("set-cookie"), std::vector<std::string>{"k=v"});
    ASSERT_TRUE(got->body_error) << status;
    EXPECT_EQ(got->body_error->kind, IoErrorKind::TimedOut);
    EXPECT_THAT(got->body_error->message, testing::HasSubstr("timed out"));
    const auto text = vexmoril::net::body_text(*got);
    ASSERT_FALSE(text);
    // The Io error from body_text wraps exactly the reply's body_error.
    EXPECT_EQ(text.error(), BrokerError(BrokerError::Io{*got->body_error}));
    if (status >= 400) {
      // The body could not be read, so nothing follows the colon, just as with the non-UTF-8 body
      // below.
      EXPECT_EQ(vexmoril::net::from_http_error(result.error()),
                BrokerError::http("HTTP 500 from " + server.base_url() + "/s: "));
    }
  }
}

TEST(HttpAgentTest, FollowsRedirectsAndReportsFinalUrl) {
  TestHttpServer server;
  server.route("/a", ScriptedReply::redirect(302, "/b"));
  server.route("/b", ScriptedReply::redirect(301, "/c"));
  server.route("/c", ScriptedReply::text(200, "end"));
  const auto reply = make_http_agent()->send({HttpMethod::Get, server.base_url() + "/a", {}, std::nullopt});
  ASSERT_TRUE(reply) << reply.error().display();
  // reply.url is the address of the last hop, not the one requested.
  EXPECT_EQ(reply->url, server.base_url() + "/c");
  EXPECT_EQ(reply->body, "end");
  // Each of the three hops produced a request.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpAgentTest, GivesUpAfterFiveRedirects) {
  TestHttpServer server;
  server.route("/loop", ScriptedReply::redirect(302, "/loop"));
  const auto reply = make_http_agent()->send({HttpMethod::Get, server.base_url() + "/loop", {}, std::nullopt});
  ASSERT_FALSE(reply);
  ASSERT_NE(reply.error().transport_error(), nullptr);
  // The error text mentions the limit of 5 redirects.
  EXPECT_NE(reply.error().display().find("5"), std::string::npos) << reply.error().display();
  EXPECT_EQ(server.requests().size(), 6u);  // the first request and five redirects
}

TEST(HttpAgentTest, StatusErrorCarriesReplyAndDisplayText) {
  TestHttpServer server;
  server.route("/missing", ScriptedReply::text(404, "not found").header("Set-Cookie", "k=v"));
  server.route("/moved", ScriptedReply::redirect(302, "/missing"));
  server.route("/binary", ScriptedReply::text(500, std::string("\xff\xfe bad", 6)));
  auto agent = make_http_agent();
  const std::string base = server.base_url();

  const auto direct = agent->send({HttpMethod::Get, base + "/missing", {}, std::nullopt});
  ASSERT_FALSE(direct);
  const HttpReply* status = direct.error().status_error();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 404);
  EXPECT_EQ(status->url, base + "/missing");
  EXPECT_EQ(status->body, "not found");
  EXPECT_EQ(status->header_values("Set-Cookie"), std::vector<std::string>{"k=v"});
  // display() gives only the URL and the status. from_http_error adds the body text after an "HTTP
  // error: " prefix.
  EXPECT_EQ(direct.error().display(), base + "/missing: status code 404");
  EXPECT_EQ(vexmoril::net::from_http_error(direct.error()).message(),
            "HTTP error: HTTP 404 from " + base + "/missing: not found");

  const auto redirected = agent->send({HttpMethod::Get, base + "/moved", {}, std::nullopt});
  ASSERT_FALSE(redirected);
  // Once redirected, the final URL is shown first and the starting URL follows in parentheses.
  EXPECT_EQ(redirected.error().display(),
            base + "/missing: status code 404 (redirected from " + base + "/moved)");

  const auto binary = agent->send({HttpMethod::Get, base + "/binary", {}, std::nullopt});
  ASSERT_FALSE(binary);
  // The body is not valid UTF-8, so the text after the colon is empty.
  EXPECT_EQ(vexmoril::net::from_http_error(binary.error()),
            BrokerError::http("HTTP 500 from " + base + "/binary: "));
}

TEST(HttpAgentTest, TransportFailureCarriesCurlText) {
  // Because the port is closed, the failure happens at connect time.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  const auto reply = make_http_agent()->send({HttpMethod::Get, url, {}, std::nullopt});
  ASSERT_FALSE(reply);
  ASSERT_NE(reply.error().transport_error(), nullptr);
  const std::string text = reply.error().display();
  EXPECT_FALSE(text.empty());
  // Matching "onnect" accepts both "Connect" and "connect" in curl's wording.
  EXPECT_NE(text.find("onnect"), std::string::npos) << text;
  EXPECT_EQ(vexmoril::net::from_http_error(reply.error()), BrokerError::http(text));
}

TEST(HttpAgentTest, WholeRequestTimeLimitApplies) {
  TestHttpServer server;
  server.route("/slow", vexmoril::testing::Handler([](const RecordedRequest&) {
                 // The handler sleeps four times the 100 ms limit, so the whole request must time
                 // out.
                 std::this_thread::sleep_for(400ms);
                 return ScriptedReply::text(200, "late");
               }));
  HttpAgentOptions options;
  options.request_timeout = 100ms;
  const auto reply = make_http_agent(options)->send({HttpMethod::Get, server.base_url() + "/slow", {}, std::nullopt});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().transport_error(), nullptr);
  EXPECT_NE(reply.error().display().find("timed out"), std::string::npos) << reply.error().display();
}

TEST(HttpAgentTest, ProxyEnvironmentIsIgnored) {
  TestHttpServer server;
  server.route("/p", ScriptedReply::text(200, "direct"));
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  // The proxy variables are set in both lower and upper case, with NO_PROXY empty. Only a direct
  // connection reaches the server.
  ScopedEnv http_proxy("http_proxy", dead_proxy);
  ScopedEnv https_proxy("HTTPS_PROXY", dead_proxy);
  ScopedEnv all_proxy("ALL_PROXY", dead_proxy);
  ScopedEnv no_proxy("NO_PROXY", "");
  const auto reply = make_http_agent()->send({HttpMethod::Get, server.base_url() + "/p", {}, std::nullopt});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->body, "direct");
}

// The agent keeps cookies of every reply, redirects included, and adds its own
// Cookie header ahead of the caller's.
TEST(HttpAgentTest, OwnCookieStoreAddsSecondCookieHeader) {
  TestHttpServer server;
  // The redirect hop sets its own cookie, and the store must keep it too.
  server.route("/login", ScriptedReply::redirect(302, "/home").header("Set-Cookie", "hop=1; Path=/"));
  server.route("/home", ScriptedReply::text(200, "home").header("Set-Cookie", "sid=abc; Path=/"));
  server.route("/api", ScriptedReply::text(200, "ok"));
  auto agent = make_http_agent();
  ASSERT_TRUE(agent->send({HttpMethod::Get, server.base_url() + "/login", {}, std::nullopt}));
  ASSERT_TRUE(agent->send({HttpMethod::Get, server.base_url() + "/api",
                           {{"Accept", "*/*"}, {"Cookie", "jar=1"}}, std::nullopt}));
  const auto api = server.requests_to("/api");
  ASSERT_EQ(api.size(), 1u);
  const auto cookies = api[0].values("Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  // The store's order of cookies within its header isn't fixed, so both orders are accepted.
  EXPECT_TRUE(cookies[0] == "hop=1; sid=abc" || cookies[0] == "sid=abc; hop=1") << cookies[0];
  EXPECT_EQ(cookies[1], "jar=1");
  const auto names = api[0].names();
  const auto agent_cookie = std::find(names.begin(), names.end(), "Cookie");
  const auto accept = std::find(names.begin(), names.end(), "Accept");
  // The agent's Cookie header must come before Accept, the caller's first header.
  EXPECT_LT(agent_cookie, accept);

  // A fresh agent starts with an empty store.
  server.clear_requests();
  ASSERT_TRUE(make_http_agent()->send({HttpMethod::Get, server.base_url() + "/api", {}, std::nullopt}));
  EXPECT_TRUE(server.requests()[0].values("Cookie").empty());
}

TEST(HttpAgentTest, ServesConcurrentRequestsFromSeveralThreads) {
  TestHttpServer server;
  server.route("/c", vexmoril::testing::Handler([](const RecordedRequest& r) {
                 return ScriptedReply::text(200, r.value("X-N").value_or(""));
               }));
  auto agent = make_http_agent();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Six threads each send five requests, 30 in all. Each reply echoes X-N, so a reply handed to
  // the wrong thread wouldn't count as good.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(t * 100 + i);
        const auto reply = agent->send({HttpMethod::Get, server.base_url() + "/c", {{"X-N", n}}, std::nullopt});
        if (reply && reply->body == n) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 30);
}

TEST(HttpAgentTest, KeepsIdleConnectionForReuse) {
  TestHttpServer server;
  server.route("/k", ScriptedReply::text(200, "ok"));
  auto agent = make_http_agent();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(agent->send({HttpMethod::Get, server.base_url() + "/k", {}, std::nullopt}));
  }
  EXPECT_EQ(server.requests().size(), 3u);
  // Three sequential requests must share a single connection.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpAgentTest, BodyTextRejectsInvalidUtf8) {
  vexmoril::net::HttpReply reply;
  reply.body = "caf\xc3\xa9";
  EXPECT_EQ(vexmoril::net::body_text(reply).value(), "caf\xc3\xa9");
  // The lead byte 0xC3 followed by '(' is an invalid UTF-8 sequence, reported as InvalidData.
  reply.body = "\xc3(";
  const auto text = vexmoril::net::body_text(reply);
  ASSERT_FALSE(text);
  const auto* io = text.error().get_if<BrokerError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::InvalidData);
}

TEST(HttpAgentTest, HttpsTrustsTheBundleNamedBySslCertFile) {
  const auto certificates = TestCertificates::make();
  TestHttpServer server(certificates);
  server.route("/secure", ScriptedReply::text(200, "secret"));
  const std::string url = server.base_url() + "/secure";
  // An rfind at position 0 that returns 0 means the URL starts with the https prefix.
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);

  {
    // The inner scope ends this setting before the untrusted attempt below.
    ScopedEnv bundle("SSL_CERT_FILE", certificates.ca_bundle.string());
    const auto reply = make_http_agent()->send({HttpMethod::Get, url, {}, std::nullopt});
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->body, "secret");
  }
  // Without the test CA the server is not trusted.
  const auto other = TestCertificates::make();
  ScopedEnv bundle("SSL_CERT_FILE", other.ca_bundle.string());
  // With a bundle from a different CA, the handshake fails as a transport error.
  const auto untrusted = make_http_agent()->send({HttpMethod::Get, url, {}, std::nullopt});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().transport_error(), nullptr);
}

}  // namespace

}  // namespace test_http_agent
