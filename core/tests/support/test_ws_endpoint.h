#pragma once
// The server side of the platform's stream for tests: a scripted WebSocket
// endpoint at /client/connector. It checks the opening request (the fixed
// Atmosphere query, a Cookie header, and the Cookie and Origin values when
// told what to expect), then plays one script per connection: frames at
// scripted times, pings, a close, a dropped connection, raw bytes, waits for
// the client. Everything the client writes is recorded.
//
// The endpoint is served by TestWsServer (its own port, ws or wss) or, beside
// the HTTP routes, through TestHttpServer::on_upgrade (see ws_upgrade_handler).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmoril::testing {

// The query every stream request must carry, exactly.
inline constexpr std::string_view kAtmosphereQuery =
    "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";

// "length|message" framing of message-size tracking, several messages joined
// by '|' so that each still reads as one piece: "3|abc|2|de".
std::string atmosphere_frame(const std::vector<std::string>& messages);
inline std::string atmosphere_frame(std::string message) {
  return atmosphere_frame(std::vector<std::string>{std::move(message)});
}

// A stream envelope {"accountId":..., "body":..., "type":...} as compact JSON;
// account_id and body are JSON texts ("null" leaves accountId out).
std::string envelope(std::string_view type, std::string_view body,
                     std::string_view account_id = "null");

struct WsAction {
  enum class Kind {
    Text,             // a text message
    Binary,           // a binary message
    Ping,             // a ping with the payload
    Close,            // a close with status 1000; the script ends
    Drop,             // the TCP connection closed without a close frame; the script ends
    Raw,              // bytes written to the connection as they are (broken frames)
    Burst,            // text messages written back to back in one write
    AwaitClientText,  // wait until the client has written `count` text messages
  };
  Kind kind = Kind::Text;
  std::string payload;
  std::chrono::milliseconds delay{0};  // waited before the action
  std::size_t count = 0;

  static WsAction text(std::string payload, std::chrono::milliseconds delay = {});
  // A text message in Atmosphere framing.
  static WsAction frame(std::string message, std::chrono::milliseconds delay = {});
  static WsAction frame(std::vector<std::string> messages, std::chrono::milliseconds delay = {});
  static WsAction binary(std::string payload, std::chrono::milliseconds delay = {});
  static WsAction ping(std::chrono::milliseconds delay = {}, std::string payload = {});
  static WsAction close(std::chrono::milliseconds delay = {});
  static WsAction drop(std::chrono::milliseconds delay = {});
  static WsAction raw(std::string bytes, std::chrono::milliseconds delay = {});
  // Each text its own text message; the server writes them all at once, as
  // fast as the connection takes them.
  static WsAction burst(const std::vector<std::string>& texts,
                        std::chrono::milliseconds delay = {});
  static WsAction await_client_text(std::size_t count, std::chrono::milliseconds delay = {});
};

// What the server does on one stream connection. After the last action the
// stream stays open and silent until the client closes it.
struct WsScript {
  // Sent first, as its own frame ("36|<id>"), when set.
  std::optional<std::string> tracking_id = std::nullopt;
  std::vector<WsAction> actions = {};
  // Refuse the opening handshake of this connection (HTTP 403).
  bool refuse = false;
  // Read the opening request and never answer it; the connection stays open
  // until the client drops it or the endpoint stops.
  bool hold_upgrade = false;
  // Headers added to the answer that accepts the handshake (an extension or
  // subprotocol the client never offered, say).
  std::vector<std::pair<std::string, std::string>> answer_headers = {};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsHandshake {
  std::string target;
  HeaderList headers;  // as received, in wire order
  bool accepted = false;
  std::string refusal;  // why it was refused

  std::optional<std::string> value(std::string_view name) const;
};

struct WsClientClose {
  std::uint16_t code = 0;  // 0: the close frame carried no status code
  std::string reason;
};

class WsEndpoint {
 public:
  struct Expect {
    std::optional<std::string> cookie = std::nullopt;
    std::optional<std::string> origin = std::nullopt;
  };

  WsEndpoint();
  ~WsEndpoint();
  WsEndpoint(const WsEndpoint&) = delete;
  WsEndpoint& operator=(const WsEndpoint&) = delete;

  // Refuse handshakes whose Cookie lacks one of the "name=value" pairs of
  // `cookie` (joined by "; ", any order), or whose Origin differs.
  void expect(Expect expect);
  // Connection i plays script i; the last one repeats. Connections are counted
  // from 0 over the handshakes that passed the checks (a scripted refusal
  // counts). With no script, a stream stays open and silent.
  void set_scripts(std::vector<WsScript> scripts);
  void set_script(WsScript script) { set_scripts({std::move(script)}); }

  std::vector<WsHandshake> handshakes() const;
  std::size_t connections() const;  // handshakes that passed the checks
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  // Text messages the client wrote on connection i, in order.
  std::vector<std::string> client_texts(std::size_t connection) const;
  bool wait_for_client_texts(std::size_t connection, std::size_t count,
                             std::chrono::milliseconds timeout) const;
  // The client's close frame on connection i, once one came.
  std::optional<WsClientClose> client_close(std::size_t connection) const;
  bool wait_for_client_close(std::size_t connection, std::chrono::milliseconds timeout) const;
  // Whether the client answered `count` of the server's pings on connection i.
  bool wait_for_pongs(std::size_t connection, std::size_t count,
                      std::chrono::milliseconds timeout) const;
  // The payloads of the client's pongs on connection i, in order.
  std::vector<std::string> pong_payloads(std::size_t connection) const;
  // Whether connection i has ended (closed by either side, or failed).
  bool wait_for_end(std::size_t connection, std::chrono::milliseconds timeout) const;

  // Sends a text message on every open stream, after what is being written;
  // returns how many streams it went to.
  std::size_t push_text(const std::string& text);

  // Ends every open stream; later handshakes are refused.
  void stop();

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct UpgradeContext;  // test_http_upgrade.h

// An upgrade handler for TestHttpServer::on_upgrade that serves the endpoint's
// stream beside the HTTP routes, over plain HTTP only (a TLS connection is
// closed unanswered). The handler returns when the stream ends.
std::function<void(UpgradeContext&)> ws_upgrade_handler(const WsEndpoint& endpoint);

// Serves one endpoint on its own port of 127.0.0.1, ws or (with a server
// certificate and key in PEM) wss. Other requests get 404.
class TestWsServer {
 public:
  explicit TestWsServer(WsEndpoint& endpoint);
  TestWsServer(WsEndpoint& endpoint, const std::string& certificate_pem,
               const std::string& key_pem);
  ~TestWsServer();
  TestWsServer(const TestWsServer&) = delete;
  TestWsServer& operator=(const TestWsServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}": the base URL that
  // a client turns into its stream URL.
  std::string base_url() const;

  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoril::testing
