#include "net/websocket_client.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_tls.h"
#include "test_ws_endpoint.h"

namespace vexmoril::net::test_websocket_client {
namespace {

using namespace std::chrono_literals;
using testing::WsAction;
using testing::WsEndpoint;
using testing::WsScript;
using Kind = WsFrame::Kind;

const testing::TestCertificates& certificates() {
  static const auto made = testing::TestCertificates::make();
  return made;
}

std::string stream_url(const std::string& base_url) {
  std::string url = base_url;
  if (url.starts_with("https://")) url.replace(0, 5, "wss");
  if (url.starts_with("http://")) url.replace(0, 4, "ws");
  return url + "/client/connector?" + std::string(testing::kAtmosphereQuery);
}

// One endpoint on its own port, plain or TLS; the client trusts the test CA
// through SSL_CERT_FILE, as it would a system bundle.
class WebSocketClientTest : public ::testing::TestWithParam<bool> {
 protected:
  WebSocketClientTest()
      : trust_("SSL_CERT_FILE", certificates().ca_bundle.string()),
        server_(GetParam() ? std::make_unique<testing::TestWsServer>(
                                 endpoint_, certificates().server_certificate_pem,
                                 certificates().server_key_pem)
                           : std::make_unique<testing::TestWsServer>(endpoint_)) {}

  std::expected<WebSocketClient, WsError> connect(std::string cookie = "") {
    auto request = build_ws_request(stream_url(server_->base_url()),
                                    {{"Host", "127.0.0.1:" + std::to_string(server_->port())},
                                     {"Cookie", std::move(cookie)},
                                     {"Origin", server_->base_url()}});
    EXPECT_TRUE(request.has_value()) << request.error();
    return WebSocketClient::connect(*request);
  }

  WebSocketClient connected(WsScript script) {
    endpoint_.set_script(std::move(script));
    auto client = connect();
    EXPECT_TRUE(client.has_value()) << client.error().message;
    client->set_read_timeout(2s);
    return std::move(*client);
  }

  testing::ScopedEnv trust_;
  WsEndpoint endpoint_;
  std::unique_ptr<testing::TestWsServer> server_;
};

TEST_P(WebSocketClientTest, HandshakeCarriesTheCallersHeadersAndNoBrowserExtras) {
  auto client = connect("");
  ASSERT_TRUE(client.has_value()) << client.error().message;
  const auto handshakes = endpoint_.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& handshake = handshakes[0];
  EXPECT_TRUE(handshake.accepted) << handshake.refusal;
  EXPECT_EQ(handshake.target, "/client/connector?" + std::string(testing::kAtmosphereQuery));
  EXPECT_EQ(handshake.value("Host"), "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(handshake.value("Cookie"), "");  // sent although empty
  EXPECT_EQ(handshake.value("Origin"), server_->base_url());
  EXPECT_EQ(handshake.value("Sec-WebSocket-Version"), "13");
  ASSERT_TRUE(handshake.value("Sec-WebSocket-Key").has_value());
  EXPECT_EQ(handshake.value("Sec-WebSocket-Key")->size(), 24u);
  for (const char* absent : {"User-Agent", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"}) {
    EXPECT_FALSE(handshake.value(absent).has_value()) << absent;
  }
}

TEST_P(WebSocketClientTest, TellsMessageKindsApartAndAnswersPings) {
  auto client = connected({.actions = {WsAction::text("one"), WsAction::binary("two"),
                                       WsAction::ping({}, "p"), WsAction::text("three", 200ms),
                                       WsAction::close()}});
  struct Expected {
    Kind kind;
    std::string data;
  };
  for (const Expected& expected : {Expected{Kind::Text, "one"}, Expected{Kind::Binary, "two"},
                                   Expected{Kind::Ping, ""}, Expected{Kind::Text, "three"},
                                   Expected{Kind::Close, ""}}) {
    auto message = client.read();
    ASSERT_TRUE(message.has_value()) << message.error().message;
    EXPECT_EQ(message->kind, expected.kind);
    EXPECT_EQ(message->data, expected.data);
  }
  EXPECT_TRUE(endpoint_.wait_for_pongs(0, 1, 30s));
  auto after_close = client.read();
  ASSERT_FALSE(after_close.has_value());
  EXPECT_EQ(after_close.error().kind, WsErrorKind::Closed);
}

// A frame that arrives in two parts, with read time-outs passing in between,
// is read whole afterwards: a time-out loses nothing.
TEST_P(WebSocketClientTest, ReadTimeoutLeavesTheStreamIntact) {
  auto client = connected({.actions = {WsAction::raw("\x81\x05he"), WsAction::raw("llo", 300ms),
                                       WsAction::text("next")}});
  client.set_read_timeout(50ms);
  int timeouts = 0;
  std::expected<WsFrame, WsError> message;
  const auto start = std::chrono::steady_clock::now();
  while (!(message = client.read()).has_value() && message.error().timed_out() &&
         std::chrono::steady_clock::now() - start < 30s) {
    ++timeouts;
  }
  ASSERT_TRUE(message.has_value()) << message.error().message;
  EXPECT_GE(timeouts, 2);
  EXPECT_EQ(message->kind, Kind::Text);
  EXPECT_EQ(message->data, "hello");
  client.set_read_timeout(30s);
  auto next = client.read();
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->data, "next");
}

TEST_P(WebSocketClientTest, WritesTextAndClosesWithoutStatusCode) {
  auto client = connected({.actions = {WsAction::await_client_text(1), WsAction::text("ack")}});
  client.set_read_timeout(50ms);
  auto timed_out = client.read();  // a write after a time-out still goes out
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().timed_out());
  ASSERT_TRUE(client.write_text(R"({"body":{},"type":"X"})").has_value());
  client.set_read_timeout(30s);
  auto ack = client.read();
  ASSERT_TRUE(ack.has_value()) << ack.error().message;
  EXPECT_EQ(ack->data, "ack");
  EXPECT_EQ(endpoint_.client_texts(0), std::vector<std::string>{R"({"body":{},"type":"X"})"});

  (void)client.close();
  ASSERT_TRUE(endpoint_.wait_for_client_close(0, 30s));
  EXPECT_EQ(endpoint_.client_close(0)->code, 0);
  EXPECT_FALSE(client.write_text("late").has_value());
}

TEST_P(WebSocketClientTest, BrokenStreamsEndReadsWithAnError) {
  struct Case {
    const char* name;
    WsAction action;
    std::optional<WsErrorKind> kind;  // none: any failure but a time-out
  };
  for (const Case& c : {Case{"dropped", WsAction::drop(), WsErrorKind::Closed},
                        Case{"reserved opcode", WsAction::raw(std::string("\x83\x00", 2)),
                             std::nullopt}}) {
    auto client = connected({.actions = {c.action}});
    auto message = client.read();
    ASSERT_FALSE(message.has_value()) << c.name;
    EXPECT_FALSE(message.error().timed_out()) << c.name;
    if (c.kind) {
      EXPECT_EQ(message.error().kind, *c.kind) << c.name << ": " << message.error().message;
    }
    EXPECT_FALSE(message.error().message.empty()) << c.name;
    auto again = client.read();  // stays failed, without waiting
    EXPECT_FALSE(again.has_value()) << c.name;
  }
}

// Messages of every length form, and enough of them to cross the client's
// buffer many times, come out whole and in order.
TEST_P(WebSocketClientTest, BurstOfMessagesOfEveryLengthFormReadsBackWhole) {
  std::vector<std::string> texts;
  for (std::size_t size : {0, 1, 125, 126, 127, 65535, 65536, 70000, 300000}) {
    texts.push_back(std::string(size, static_cast<char>('a' + texts.size())));
  }
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(std::to_string(i) + "|" + std::string(static_cast<std::size_t>(i * 7919 % 1500), 'x'));
  }
  auto client = connected({.actions = {WsAction::burst(texts), WsAction::close()}});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto message = client.read();
    ASSERT_TRUE(message.has_value()) << i << ": " << message.error().message;
    ASSERT_EQ(message->kind, Kind::Text) << i;
    ASSERT_EQ(message->data.size(), texts[i].size()) << i;
    ASSERT_EQ(message->data, texts[i]) << i;
  }
  auto close = client.read();
  ASSERT_TRUE(close.has_value()) << close.error().message;
  EXPECT_EQ(close->kind, Kind::Close);
}

// The bytes after a message's data are read here as a parser that reads ahead
// would read them: outside the client's memory, the sanitizer build fails.
void touch_padding(const WsFrame& frame) {
  const volatile char* after = frame.data.data() + frame.data.size();
  for (std::size_t i = 0; i < kWsDataPadding; ++i) (void)after[i];
}

// The padding behind a message joined from fragments is the client's own,
// zeroed: neither fresh memory (the sanitizer build fills it with 0xbe) nor
// an earlier, longer message shows through.
void expect_zero_padding(const WsFrame& frame) {
  EXPECT_EQ(std::string(frame.data.data() + frame.data.size(), kWsDataPadding),
            std::string(kWsDataPadding, '\0'));
}

// Messages that end where the buffer ends, that grew it, and those joined
// from fragments, are all followed by readable padding.
TEST_P(WebSocketClientTest, MessagesAreFollowedByReadablePadding) {
  std::vector<WsAction> actions;
  std::vector<std::string> texts;
  for (std::size_t size : {0, 1, 125, 65535 - 4, 65536 - 10, 65536, 70000, 300000, 7}) {
    texts.push_back(std::string(size, static_cast<char>('a' + texts.size())));
  }
  actions.push_back(WsAction::burst(texts));
  // 200 bytes (the 16-bit length form) and 100 more, then a short message
  // joined in the same room.
  actions.push_back(WsAction::raw(std::string("\x01\x7e\x00\xc8", 4) + std::string(200, 'x')));
  actions.push_back(WsAction::raw("\x80\x64" + std::string(100, 'y')));
  actions.push_back(WsAction::raw("\x01\x03" "abc"));
  actions.push_back(WsAction::raw("\x80\x02" "de"));
  actions.push_back(WsAction::close());
  auto client = connected({.actions = std::move(actions)});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto message = client.read();
    ASSERT_TRUE(message.has_value()) << i << ": " << message.error().message;
    ASSERT_EQ(message->data, texts[i]) << i;
    touch_padding(*message);
  }
  for (const std::string& text : {std::string(200, 'x') + std::string(100, 'y'), std::string("abcde")}) {
    auto joined = client.read();
    ASSERT_TRUE(joined.has_value()) << joined.error().message;
    EXPECT_EQ(joined->data, text);
    expect_zero_padding(*joined);
  }
  auto close = client.read();
  ASSERT_TRUE(close.has_value()) << close.error().message;
  EXPECT_EQ(close->kind, Kind::Close);
}

// A fragmented message is joined, also with a ping between its pieces and a
// character split across them; the server's close brings its reason and is
// answered with its code.
TEST_P(WebSocketClientTest, FragmentsJoinAndTheServersCloseIsAnswered) {
  auto client = connected({.actions = {WsAction::raw(std::string("\x01\x03" "ab\xc3", 5)),
                                       WsAction::raw("\x89\x01p"),
                                       WsAction::raw(std::string("\x80\x03\xa9" "cd", 5)),
                                       WsAction::raw("\x88\x05\x03\xe9" "bye")}});
  auto ping = client.read();
  ASSERT_TRUE(ping.has_value()) << ping.error().message;
  EXPECT_EQ(ping->kind, Kind::Ping);
  auto joined = client.read();
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_EQ(joined->kind, Kind::Text);
  EXPECT_EQ(joined->data, "ab\xc3\xa9" "cd");
  auto close = client.read();
  ASSERT_TRUE(close.has_value()) << close.error().message;
  EXPECT_EQ(close->kind, Kind::Close);
  EXPECT_EQ(close->data, "bye");
  EXPECT_TRUE(endpoint_.wait_for_pongs(0, 1, 30s));
  ASSERT_TRUE(endpoint_.wait_for_client_close(0, 30s));
  EXPECT_EQ(endpoint_.client_close(0)->code, 1001);
  auto after = client.read();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, WsErrorKind::Closed);
}

// A server that breaks the WebSocket rules fails the stream with a protocol
// error, and is sent the close code that says why.
TEST_P(WebSocketClientTest, ProtocolViolationsFailTheStreamWithTheirCloseCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t close_code;
  };
  const Case cases[] = {
      {"invalid UTF-8 in a text message", std::string("\x81\x02" "a\xff", 4), 1007},
      {"a text message cut inside a character", std::string("\x81\x02" "a\xc3", 4), 1007},
      {"a masked frame", std::string("\x81\x81\x01\x02\x03\x04\x60", 7), 1002},
      {"a reserved bit", "\xc1\x01" "a", 1002},
      {"a length not in its shortest form", std::string("\x81\x7e\x00\x05" "hello", 9), 1002},
      {"a ping longer than 125 bytes", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'),
       1002},
      {"a fragmented ping", std::string("\x09\x00", 2), 1002},
      {"a continuation without a message", "\x80\x01" "a", 1002},
      {"a new message inside a fragmented one", "\x01\x01" "a\x81\x01" "b", 1002},
      {"a close code that may not be sent", std::string("\x88\x02\x03\xed", 4), 1002},
      {"a message over the size limit",
       std::string("\x82\x7f\x00\x00\x00\x00\x01\x10\x00\x00", 10), 1009},
      {"a 64-bit length with its top bit set",
       std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), 1002},
      {"a 64-bit length of all ones", std::string("\x82\x7f") + std::string(8, '\xff'), 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connected({.actions = {WsAction::raw(c.bytes)}});
    auto message = client.read();
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().kind, WsErrorKind::Protocol) << message.error().message;
    ASSERT_TRUE(endpoint_.wait_for_client_close(endpoint_.connections() - 1, 30s));
    EXPECT_EQ(endpoint_.client_close(endpoint_.connections() - 1)->code, c.close_code);
    auto again = client.read();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, message.error().message);
  }
}

// Each pong carries the payload of the ping it answers, as the protocol asks.
TEST_P(WebSocketClientTest, PongsEchoThePingsPayload) {
  const std::vector<std::string> payloads = {"p", "", std::string(125, 'x'), "\x01\x7f\xc3 bytes"};
  std::vector<WsAction> actions;
  for (const std::string& payload : payloads) actions.push_back(WsAction::ping({}, payload));
  actions.push_back(WsAction::text("end"));
  auto client = connected({.actions = std::move(actions)});
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto ping = client.read();
    ASSERT_TRUE(ping.has_value()) << i << ": " << ping.error().message;
    EXPECT_EQ(ping->kind, Kind::Ping) << i;
  }
  auto end = client.read();
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_EQ(end->data, "end");
  // Pongs queued behind one on its way go out as the client goes on reading.
  client.set_read_timeout(10ms);
  const auto start = std::chrono::steady_clock::now();
  while (!endpoint_.wait_for_pongs(0, payloads.size(), 10ms) &&
         std::chrono::steady_clock::now() - start < 30s) {
    (void)client.read();
  }
  EXPECT_EQ(endpoint_.pong_payloads(0), payloads);
}

// The server's close code is answered when it is one a peer may send (the
// registered codes and the ranges for libraries and applications), and
// refused as a protocol error otherwise.
TEST_P(WebSocketClientTest, ServersCloseCodesAreAnsweredOrRefusedByTheirClass) {
  struct Case {
    std::uint16_t code;
    bool valid;
  };
  const Case cases[] = {
      {1000, true},  {1001, true},  {1002, true},  {1003, true},  {1007, true},
      {1008, true},  {1009, true},  {1010, true},  {1011, true},  {1012, true},
      {1013, true},  {1014, true},  {3000, true},  {3999, true},  {4000, true},
      {4999, true},  {0, false},    {999, false},  {1004, false}, {1005, false},
      {1006, false}, {1015, false}, {1016, false}, {2000, false}, {2999, false},
      {5000, false}, {65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string close("\x88\x04", 2);
    close += static_cast<char>(c.code >> 8);
    close += static_cast<char>(c.code & 0xff);
    close += "ok";
    auto client = connected({.actions = {WsAction::raw(close)}});
    auto message = client.read();
    const std::size_t connection = endpoint_.connections() - 1;
    if (c.valid) {
      ASSERT_TRUE(message.has_value()) << message.error().message;
      EXPECT_EQ(message->kind, Kind::Close);
      EXPECT_EQ(message->data, "ok");
      // The endpoint's library takes 1014 for reserved and fails on the
      // answer: that one is not read back.
      if (c.code == 1014) {
        EXPECT_TRUE(endpoint_.wait_for_end(connection, 30s));
        continue;
      }
      ASSERT_TRUE(endpoint_.wait_for_client_close(connection, 30s));
      EXPECT_EQ(endpoint_.client_close(connection)->code, c.code);
    } else {
      ASSERT_TRUE(endpoint_.wait_for_client_close(connection, 30s));
      ASSERT_FALSE(message.has_value());
      EXPECT_EQ(message.error().kind, WsErrorKind::Protocol) << message.error().message;
      EXPECT_EQ(endpoint_.client_close(connection)->code, 1002);
    }
  }
}

// The client offers no extension, and a subprotocol only when the caller
// asks for one: an answer that selects anything else fails the connect, as
// the protocol asks, with the header named.
TEST_P(WebSocketClientTest, AnswerSelectingWhatWasNotOfferedFailsTheConnect) {
  struct Case {
    const char* header;
    const char* value;
    std::optional<std::string> offered_protocol;  // Sec-WebSocket-Protocol of the request
    bool accepted;
  };
  const Case cases[] = {
      {"Sec-WebSocket-Extensions", "permessage-deflate", std::nullopt, false},
      {"Sec-WebSocket-Extensions", "permessage-deflate", "chat", false},
      {"Sec-WebSocket-Protocol", "chat", std::nullopt, false},
      {"Sec-WebSocket-Protocol", "chat", "superchat, other", false},
      {"Sec-WebSocket-Protocol", "chat", "superchat, chat", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    endpoint_.set_script({.answer_headers = {{c.header, c.value}}});
    std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", ""}};
    if (c.offered_protocol) headers.emplace_back("Sec-WebSocket-Protocol", *c.offered_protocol);
    auto request = build_ws_request(stream_url(server_->base_url()), headers);
    ASSERT_TRUE(request.has_value()) << request.error();
    auto client = WebSocketClient::connect(*request);
    if (c.accepted) {
      EXPECT_TRUE(client.has_value()) << client.error().message;
      continue;
    }
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, WsErrorKind::Other);
    EXPECT_NE(client.error().message.find(std::string(c.header) + ": " + c.value), std::string::npos)
        << client.error().message;
  }
}

// Bytes that came and were never read do not cost the server the client's
// close frame: the connection is not reset under it, which would drop the
// frame from the send queue or fail the server's stream before it reads it.
TEST_P(WebSocketClientTest, CloseFrameArrivesAlthoughBytesAreUnread) {
  std::vector<std::string> texts(64, std::string(4000, 'u'));
  texts.insert(texts.begin(), "first");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto client = connected({.actions = {WsAction::burst(texts)}});
    auto first = client.read();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_EQ(first->data, "first");
    // A text written just before makes the close frame wait for its
    // acknowledgement: the frame is still queued when the socket closes.
    ASSERT_TRUE(client.write_text("bye").has_value());
    (void)client.close();
    const std::size_t connection = endpoint_.connections() - 1;
    ASSERT_TRUE(endpoint_.wait_for_client_close(connection, 10s));
    EXPECT_EQ(endpoint_.client_close(connection)->code, 0);
  }
}

// A server that takes the connection but never answers the opening request
// costs the handshake bound, not forever.
TEST_P(WebSocketClientTest, UnansweredHandshakeFailsAtItsBound) {
  endpoint_.set_script({.hold_upgrade = true});
  auto request = build_ws_request(stream_url(server_->base_url()), {{"Cookie", ""}});
  ASSERT_TRUE(request.has_value());
  // Long enough for the TLS handshake on a loaded machine: the bound must
  // pass while the server holds the opening request.
  auto client = WebSocketClient::connect(*request, {.handshake_timeout = 1s});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(from_ws_error(client.error()).message(),
            "WebSocket error: The WebSocket handshake timed out: the server did not answer "
            "within 1 s");
  EXPECT_TRUE(endpoint_.wait_for_end(0, 30s));  // and the connection was dropped
}

TEST_P(WebSocketClientTest, RefusedHandshakeFailsWithTheLibraryText) {
  endpoint_.expect({.cookie = std::string("session=1")});
  auto client = connect("session=2");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message, "The WebSocket handshake was declined by the remote peer");
  EXPECT_EQ(from_ws_error(client.error()).message(),
            "WebSocket error: The WebSocket handshake was declined by the remote peer");
}

INSTANTIATE_TEST_SUITE_P(Transports, WebSocketClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(WebSocketClientTls, UntrustedCertificateFailsTheConnect) {
  const auto other = testing::TestCertificates::make();
  WsEndpoint endpoint;
  testing::TestWsServer server(endpoint, certificates().server_certificate_pem,
                               certificates().server_key_pem);
  auto request = build_ws_request(stream_url(server.base_url()),
                                  {{"Cookie", ""}, {"Origin", server.base_url()}});
  ASSERT_TRUE(request.has_value());
  {
    // SSL_CERT_FILE names the bundle when no file is given.
    testing::ScopedEnv trust("SSL_CERT_FILE", other.ca_bundle.string());
    auto client = WebSocketClient::connect(*request);
    ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().message.find("certificate verify failed"), std::string::npos)
        << client.error().message;
  }
  auto client = WebSocketClient::connect(*request, {.ca_file = certificates().ca_bundle.string()});
  EXPECT_TRUE(client.has_value()) << client.error().message;
  EXPECT_TRUE(endpoint.handshakes().back().accepted);
}

TEST(WebSocketClientConnect, NothingListeningFails) {
  std::string url;
  {
    WsEndpoint endpoint;
    testing::TestWsServer server(endpoint);
    url = stream_url(server.base_url());
  }
  auto request = build_ws_request(url, {});
  ASSERT_TRUE(request.has_value());
  auto client = WebSocketClient::connect(*request);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message, "Connection refused");
}

TEST(BuildWsRequest, AcceptsStreamUrlsAndRejectsWhatCannotBeSent) {
  struct Case {
    std::string url;
    std::string scheme, host, port, target;  // empty scheme: expect an error
  };
  const Case cases[] = {
      {"wss://h.example/client/connector?a=1", "wss", "h.example", "443", "/client/connector?a=1"},
      {"ws://h.example:8080/x", "ws", "h.example", "8080", "/x"},
      {"ws://h.example", "ws", "h.example", "80", "/"},
      {"ws://h.example?q", "ws", "h.example", "80", "/?q"},
      {"ws://[::1]:9/x#frag", "ws", "::1", "9", "/x"},
      {"h.example/app/client/connector", "", "", "", ""},
      {"https://h.example/x", "", "", "", ""},
      {"ws://h.example:0/x", "", "", "", ""},
      {"ws://h.example:99999/x", "", "", "", ""},
      {"ws://h.example:/x", "", "", "", ""},
      {"ws:///x", "", "", "", ""},
      {"ws://h.example/a b", "", "", "", ""},
      {"ws://user@h.example/", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto request = build_ws_request(c.url, {});
    if (c.scheme.empty()) {
      EXPECT_FALSE(request.has_value()) << c.url;
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.url << ": " << request.error();
    EXPECT_EQ(request->scheme, c.scheme) << c.url;
    EXPECT_EQ(request->host, c.host) << c.url;
    EXPECT_EQ(request->port, c.port) << c.url;
    EXPECT_EQ(request->target, c.target) << c.url;
  }

  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Cookie", "a=1\r\nX-Injected: 1"}, {"Origin", std::string("a\0b", 3)}, {"Bad Name", "x"}}) {
    EXPECT_FALSE(build_ws_request("ws://h.example/", {{name, value}}).has_value()) << name;
  }
  auto fine = build_ws_request("ws://h.example/", {{"Cookie", ""}, {"Origin", "http://h\tx"}});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->header("cookie"), "");
}

}  // namespace
}  // namespace vexmoril::net::test_websocket_client
