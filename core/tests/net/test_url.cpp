/*
 * Tests `url_parts` under its two readings, `Transfer` and `Exact`. The first test checks that
 * query strings come back byte for byte through `query`, `target()` and `url`. The second test is
 * table-driven: each row either gives the expected scheme, host, port and target, or expects a
 * refusal. A final loop checks that user info is flagged rather than refused.
 */
#include "net/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vexmoril::net::test_url {
namespace {

// What the HTTP agent and the WebSocket client send comes back as it went
// in: query values inserted unchanged (ids, symbols, search texts, the
// stream's Atmosphere query) are neither re-encoded nor refused.
TEST(UrlParts, QueriesAreTakenAsWrittenInEitherReading) {
  // The list covers undecoded escapes, malformed ones such as %zz, reserved and unsafe
  // punctuation, dot segments inside the query, raw UTF-8 bytes and empty values; none may change.
  const std::string queries[] = {
      "accountId=12345&orderChainId=abc-1",
      "accountId=12345&shortLocateOrderId=9&symbol=BRK.B&quantity=100",
      "symbol=AAPL&timezoneOffset=-300&withExDividends=true",
      "from=-9223372036854775808&to=9223372036854775807",
      "text=S%26P%20500&x=a+b%2Fc%zz%",
      "text=\"<>|{}^`'!$()*,;:@[]&a=b=c&&",
      "text=../x/./y?z=1/",
      "text=caf\xc3\xa9",
      "accountId=&symbol=",
      "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&guest-mode=false",
  };
  // Every query runs through both readings, so a difference between them cannot hide in the query
  // part.
  for (const UrlReading reading : {UrlReading::Transfer, UrlReading::Exact}) {
    for (const std::string& query : queries) {
      const auto parts = url_parts("https://h.example/api/q?" + query, reading);
      ASSERT_TRUE(parts.has_value()) << query << ": " << parts.error();
      EXPECT_EQ(parts->query, query);
      EXPECT_EQ(parts->target(), "/api/q?" + query);
      EXPECT_EQ(parts->url, "https://h.example/api/q?" + query);
    }
  }
}

TEST(UrlParts, TheTwoReadingsAndWhatTheParserRefuses) {
  struct Case {
    std::string url;
    UrlReading reading;
    // A port of nullopt means the URL wrote none; it must not be filled with a default.
    std::optional<std::string> scheme, host, port, target;  // no scheme: refused
  };
  const auto T = UrlReading::Transfer;
  const auto E = UrlReading::Exact;
  const Case cases[] = {
      {"HTTPS://H.example:08443/a/../b?q#frag", T, "https", "H.example", "8443", "/b?q"},
      {"wss://h.example:08443/a/../b?q#frag", E, "wss", "h.example", "8443", "/a/../b?q"},
      {"h.example/x", T, "http", "h.example", std::nullopt, "/x"},
      {"h.example/x", E, std::nullopt, {}, {}, {}},
      {"ws://h.example", E, "ws", "h.example", std::nullopt, "/"},
      {"ws://h.example/x?", E, "ws", "h.example", std::nullopt, "/x?"},
      {"ws://[::1]:9/x", E, "ws", "::1", "9", "/x"},
      {"ws://[fe80::1%25eth0]:9/", E, "ws", "fe80::1%eth0", "9", "/"},
      {"http://127.0.0.1:65535/", T, "http", "127.0.0.1", "65535", "/"},
      {"http://127.0.0.1:65536/", T, std::nullopt, {}, {}, {}},
      {"http://h.example/a b", T, std::nullopt, {}, {}, {}},
      {"http://h.example/a\x01", T, std::nullopt, {}, {}, {}},
      {"http://h ex/", T, std::nullopt, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto parts = url_parts(c.url, c.reading);
    if (!c.scheme) {
      ASSERT_FALSE(parts.has_value()) << c.url;
      // A refusal must also explain itself with a non-empty message.
      EXPECT_FALSE(parts.error().empty()) << c.url;
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << c.url << ": " << parts.error();
    EXPECT_EQ(parts->scheme, *c.scheme) << c.url;
    EXPECT_EQ(parts->host, *c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->target(), *c.target) << c.url;
    EXPECT_FALSE(parts->has_user_info) << c.url;
  }
  // A user name alone, an empty user with a password, or both each set `has_user_info` while the
  // URL still parses.
  for (const char* url : {"ws://user@h.example/", "ws://:secret@h.example/", "http://u:p@h/"}) {
    const auto parts = url_parts(url, UrlReading::Exact);
    ASSERT_TRUE(parts.has_value()) << url;
    EXPECT_TRUE(parts->has_user_info) << url;
  }
}

}  // namespace
}  // namespace vexmoril::net::test_url
