/*
 * Implements a scripted WebSocket endpoint for tests around a shared, mutex-guarded State that
 * records each handshake and, per admitted connection, the client's texts, pongs, close and end.
 * Sessions call State::admit to pass the path, query, cookie and origin checks and get their
 * script, then report what they see through the record_* methods, each of which wakes the waits on
 * one condition variable. Sessions run either inside a TestHttpServer connection via
 * ws_upgrade_handler or on TestWsServer's own acceptor and thread. stop() marks the state stopping
 * so that sessions registering afterwards are stopped at once.
 */
#include "test_ws_endpoint.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "test_http_upgrade.h"
#include "test_ws_session.h"

namespace vexmoril::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Each message becomes its byte length, '|', and the message, joined by '|': {"ab", "c"} gives
// "2|ab|1|c".
std::string atmosphere_frame(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& message : messages) {
    if (!out.empty()) out += '|';
    out += std::to_string(message.size());
    out += '|';
    out += message;
  }
  return out;
}

std::string envelope(std::string_view type, std::string_view body, std::string_view account_id) {
  // Body and account_id are parsed as JSON text, so both must be valid JSON or parse throws;
  // account_id "7" gives "accountId":7, and the exact text "null" leaves the key out.
  nlohmann::json value = {{"type", type}, {"body", nlohmann::json::parse(body)}};
  if (account_id != "null") value["accountId"] = nlohmann::json::parse(account_id);
  return value.dump();
}

WsAction WsAction::text(std::string payload, std::chrono::milliseconds delay) {
  return WsAction{Kind::Text, std::move(payload), delay};
}
WsAction WsAction::frame(std::string message, std::chrono::milliseconds delay) {
  return text(atmosphere_frame(std::move(message)), delay);
}
WsAction WsAction::frame(std::vector<std::string> messages, std::chrono::milliseconds delay) {
  return text(atmosphere_frame(messages), delay);
}
WsAction WsAction::binary(std::string payload, std::chrono::milliseconds delay) {
  return WsAction{Kind::Binary, std::move(payload), delay};
}
WsAction WsAction::ping(std::chrono::milliseconds delay, std::string payload) {
  return WsAction{Kind::Ping, std::move(payload), delay};
}
WsAction WsAction::close(std::chrono::milliseconds delay) {
  return WsAction{Kind::Close, {}, delay};
}
WsAction WsAction::drop(std::chrono::milliseconds delay) { return WsAction{Kind::Drop, {}, delay}; }
WsAction WsAction::raw(std::string bytes, std::chrono::milliseconds delay) {
  return WsAction{Kind::Raw, std::move(bytes), delay};
}
// A 300-byte text gives 0x81, 126, 0x01, 0x2C and then the text; 70000 bytes take 127 and eight
// length bytes. All frames end up in one payload.
WsAction WsAction::burst(const std::vector<std::string>& texts, std::chrono::milliseconds delay) {
  // Server frames go unmasked: FIN and the text opcode, then the length in
  // its shortest form.
  std::string wire;
  for (const std::string& text : texts) {
    wire += '\x81';
    const std::uint64_t size = text.size();
    if (size < 126) {
      wire += static_cast<char>(size);
    } else if (size <= 0xffff) {
      wire += static_cast<char>(126);
      for (int shift = 8; shift >= 0; shift -= 8) wire += static_cast<char>((size >> shift) & 0xff);
    } else {
      wire += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) wire += static_cast<char>((size >> shift) & 0xff);
    }
    wire += text;
  }
  return WsAction{Kind::Burst, std::move(wire), delay};
}
WsAction WsAction::await_client_text(std::size_t count, std::chrono::milliseconds delay) {
  WsAction action{Kind::AwaitClientText, {}, delay};
  // count is set here because the aggregate initializer above leaves it at its default.
  action.count = count;
  return action;
}

namespace {
// Splits only on "; ", so "a=1;b=2" stays one pair; an empty header gives no pairs, and a trailing
// "; " adds no empty pair.
std::vector<std::string> cookie_pairs(std::string_view header) {
  std::vector<std::string> pairs;
  while (!header.empty()) {
    const auto end = header.find("; ");
    pairs.emplace_back(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 2);
  }
  return pairs;
}

// Whether every pair of `required` stands in `header`, in any order.
bool holds_cookies(std::string_view header, std::string_view required) {
  // Pairs are compared whole, so "a=1" does not match "a=2"; an empty requirement always holds.
  const auto present = cookie_pairs(header);
  return std::ranges::all_of(cookie_pairs(required), [&](const std::string& pair) {
    return std::ranges::find(present, pair) != present.end();
  });
}

}  // namespace

std::optional<std::string> WsHandshake::value(std::string_view name) const {
  // Returns the first header whose name matches in any letter case.
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

// ---- the shared record ----------------------------------------------------

std::optional<WsEndpoint::State::Admission> WsEndpoint::State::admit(WsHandshake handshake) {
  // The checks run in order and the first failure sets the refusal; they run under the lock so the
  // stream index and script are taken consistently.
  std::lock_guard lock(mutex);
  const auto query_start = handshake.target.find('?');
  const std::string path = handshake.target.substr(0, query_start);
  const std::string query =
      query_start == std::string::npos ? std::string() : handshake.target.substr(query_start + 1);
  const auto cookie = handshake.value("Cookie");
  const auto origin = handshake.value("Origin");
  if (stopping) {
    handshake.refusal = "the endpoint is stopping";
  } else if (path != "/client/connector") {
    handshake.refusal = "unknown path " + path;
  } else if (query != kAtmosphereQuery) {
    handshake.refusal = "unexpected query " + query;
  } else if (!cookie) {
    handshake.refusal = "no Cookie header";
  } else if (expected.cookie && !holds_cookies(*cookie, *expected.cookie)) {
    handshake.refusal = "Cookie lacks a cookie of the login";
  } else if (expected.origin && origin != expected.origin) {
    handshake.refusal = "unexpected Origin";
  }
  Admission admission;
  bool held = false;
  if (handshake.refusal.empty()) {
    // The index is the stream's position, which is the connection number tests pass to
    // client_texts and the waits.
    admission.index = streams.size();
    streams.emplace_back();
    if (!scripts.empty()) {
      // Connections past the last script reuse it: with two scripts, connections 0, 1 and 5 get
      // scripts 0, 1 and 1. With none, the default script applies.
      admission.script = scripts[std::min(admission.index, scripts.size() - 1)];
    }
    if (admission.script.refuse) {
      handshake.refusal = "refused by the script";
      // A script refusal still adds a stream, so connection numbers count it; it is marked ended
      // because nothing will serve it.
      streams.back().ended = true;
    } else if (admission.script.hold_upgrade) {
      handshake.refusal = "left unanswered by the script";
      // A held upgrade is recorded as not accepted, yet an admission is still returned so the
      // session keeps the connection open without answering.
      held = true;
    }
  }
  handshake.accepted = handshake.refusal.empty();
  const bool served = handshake.accepted || held;
  handshakes.push_back(std::move(handshake));
  changed.notify_all();
  // A handshake that fails a check adds no stream, so connections() counts only handshakes that
  // passed the checks.
  if (!served) return std::nullopt;
  return admission;
}

void WsEndpoint::State::set_stopper(std::size_t index, std::function<void()> stopper,
                                    std::function<void(std::string)> pusher) {
  std::lock_guard lock(mutex);
  // stop() has already gone over the streams, so this one is stopped now and its stopper is not
  // stored.
  if (stopping) {
    stopper();  // it only posts the stop to the session's executor
    return;
  }
  streams[index].stopper = std::move(stopper);
  streams[index].pusher = std::move(pusher);
}

void WsEndpoint::State::record_text(std::size_t index, std::string text) {
  std::lock_guard lock(mutex);
  streams[index].texts.push_back(std::move(text));
  changed.notify_all();
}

void WsEndpoint::State::record_close(std::size_t index, WsClientClose close) {
  std::lock_guard lock(mutex);
  streams[index].close = std::move(close);
  changed.notify_all();
}

void WsEndpoint::State::record_pong(std::size_t index, std::string payload) {
  std::lock_guard lock(mutex);
  streams[index].pongs.push_back(std::move(payload));
  changed.notify_all();
}

void WsEndpoint::State::record_end(std::size_t index) {
  std::lock_guard lock(mutex);
  streams[index].ended = true;
  // Clearing these makes push_text and stop skip the ended stream.
  streams[index].stopper = nullptr;
  streams[index].pusher = nullptr;
  changed.notify_all();
}

WsEndpoint::WsEndpoint() : state_(std::make_shared<State>()) {}
WsEndpoint::~WsEndpoint() { stop(); }

void WsEndpoint::expect(Expect expect) {
  std::lock_guard lock(state_->mutex);
  state_->expected = std::move(expect);
}

void WsEndpoint::set_scripts(std::vector<WsScript> scripts) {
  std::lock_guard lock(state_->mutex);
  state_->scripts = std::move(scripts);
}

std::vector<WsHandshake> WsEndpoint::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::size_t WsEndpoint::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams.size();
}

bool WsEndpoint::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Every wait rests on the one condition variable that each record notifies; false means the
  // timeout passed first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->streams.size() >= count; });
}

std::vector<std::string> WsEndpoint::client_texts(std::size_t connection) const {
  std::lock_guard lock(state_->mutex);
  // An unknown connection number gives an empty list rather than an error.
  if (connection >= state_->streams.size()) return {};
  return state_->streams[connection].texts;
}

bool WsEndpoint::wait_for_client_texts(std::size_t connection, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return connection < state_->streams.size() && state_->streams[connection].texts.size() >= count;
  });
}

std::optional<WsClientClose> WsEndpoint::client_close(std::size_t connection) const {
  std::lock_guard lock(state_->mutex);
  if (connection >= state_->streams.size()) return std::nullopt;
  return state_->streams[connection].close;
}

bool WsEndpoint::wait_for_client_close(std::size_t connection,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return connection < state_->streams.size() && state_->streams[connection].close.has_value();
  });
}

bool WsEndpoint::wait_for_pongs(std::size_t connection, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return connection < state_->streams.size() && state_->streams[connection].pongs.size() >= count;
  });
}

std::vector<std::string> WsEndpoint::pong_payloads(std::size_t connection) const {
  std::lock_guard lock(state_->mutex);
  if (connection >= state_->streams.size()) return {};
  return state_->streams[connection].pongs;
}

bool WsEndpoint::wait_for_end(std::size_t connection, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return connection < state_->streams.size() && state_->streams[connection].ended;
  });
}

// Counts only streams with a registered pusher that have not ended; pushers are called with the
// lock held.
std::size_t WsEndpoint::push_text(const std::string& text) {
  std::lock_guard lock(state_->mutex);
  std::size_t pushed = 0;
  for (auto& stream : state_->streams) {
    if (stream.pusher) {
      stream.pusher(text);
      ++pushed;
    }
  }
  return pushed;
}

void WsEndpoint::stop() {
  std::vector<std::function<void()>> stoppers;
  {
    std::lock_guard lock(state_->mutex);
    // The flag is set under the same lock as the collection, so a stream registering later meets
    // it in set_stopper instead of being missed.
    state_->stopping = true;
    for (auto& stream : state_->streams) {
      if (stream.stopper) stoppers.push_back(std::move(stream.stopper));
    }
  }
  // Stoppers run after the lock is released.
  for (auto& stopper : stoppers) stopper();
}

// Serves the stream on a connection that TestHttpServer has read the upgrade
// request of. The socket moves into the session, which reads and writes at
// once on the connection's own I/O context, run here on the connection's
// thread; the call returns when the stream ends. (Handing the socket's native
// handle to another context instead is not to be had on Windows, where the
// handle stays bound to its first context.) It lives here so that the plain
// stream's session is compiled once.
std::function<void(UpgradeContext&)> ws_upgrade_handler(const WsEndpoint& endpoint) {
  // The lambda holds its own share of the state, which keeps the state alive for as long as the
  // handler exists.
  return [state = endpoint.state()](UpgradeContext& context) {
    // A TLS connection returns here at once, and the connection then closes.
    if (context.plain == nullptr) return;  // served over plain HTTP only
    tcp::socket socket = std::move(context.plain->socket());
    // The io_context is recovered from the socket's executor, which is the connection's own
    // context.
    auto& io = static_cast<asio::io_context&>(
        asio::query(socket.get_executor(), asio::execution::context));
    std::make_shared<WsSession<tcp::socket>>(state, std::move(socket))
        ->start(WsUpgradeRequest(context.request));
    // The server ran the context for the upgrade request until it ran out of
    // work, which leaves it stopped.
    io.restart();
    run_serving(io);
  };
}

// ---- the server of its own ------------------------------------------------

class TestWsServer::Impl {
 public:
  Impl(std::shared_ptr<WsEndpoint::State> state, std::unique_ptr<asio::ssl::context> tls)
      : state_(std::move(state)), tls_(std::move(tls)), acceptor_(ioc_) {
    // Port 0 picks an ephemeral port, read back after binding.
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(local);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts, so the context has work when run
    // begins.
    accept();
    thread_ = std::thread([this] { run_serving(ioc_); });
  }

  ~Impl() { stop(); }

  void stop() {
    // A second call, including the one from the destructor after an explicit stop, finds the
    // thread joined and does nothing.
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }

 private:
  void accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      // A failed accept, such as after the acceptor is closed, ends the loop without queuing
      // another.
      if (ec) return;
      if (tls_) {
        auto session = std::make_shared<WsSession<asio::ssl::stream<tcp::socket>>>(
            state_, std::move(socket), *tls_);
        // TLS sessions complete the TLS handshake before reading the upgrade request.
        session->start_tls_and_read_request();
      } else {
        auto session = std::make_shared<WsSession<tcp::socket>>(state_, std::move(socket));
        session->start_reading_request();
      }
      // Queues the next accept so later connections are served as well.
      accept();
    });
  }

  std::shared_ptr<WsEndpoint::State> state_;
  std::unique_ptr<asio::ssl::context> tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TestWsServer::TestWsServer(WsEndpoint& endpoint)
    : impl_(std::make_unique<Impl>(endpoint.state(), nullptr)) {}

TestWsServer::TestWsServer(WsEndpoint& endpoint, const std::string& certificate_pem,
                           const std::string& key_pem) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  // These overloads throw on bad PEM, so a bad certificate or key fails the constructor before any
  // socket is opened.
  tls->use_certificate_chain(asio::buffer(certificate_pem));
  tls->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  impl_ = std::make_unique<Impl>(endpoint.state(), std::move(tls));
}

TestWsServer::~TestWsServer() = default;

std::uint16_t TestWsServer::port() const { return impl_->port(); }

std::string TestWsServer::base_url() const {
  // The scheme follows the server mode, with no trailing '/'.
  return (impl_->tls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void TestWsServer::stop() { impl_->stop(); }

}  // namespace vexmoril::testing
