#include "test_http_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>

#include "base/ascii.h"
#include "test_http_upgrade.h"
#include "test_tls.h"

namespace vexmoril::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

RecordedRequest to_record(const UpgradeRequest& request) {
  RecordedRequest record;
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  record.path = record.target.substr(0, record.target.find('?'));
  record.request_line = record.method + " " + record.target + " HTTP/" +
                        std::to_string(request.version() / 10) + "." +
                        std::to_string(request.version() % 10);
  for (const auto& field : request) {
    record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  record.body = request.body();
  return record;
}

}  // namespace

std::vector<std::string> RecordedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals_ascii(n, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> RecordedRequest::value(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::names() const {
  std::vector<std::string> out;
  for (const auto& header : headers) out.push_back(header.first);
  return out;
}

namespace {

ScriptedReply typed_reply(int status, std::string body, std::string content_type) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

}  // namespace

ScriptedReply ScriptedReply::text(int status, std::string body) {
  return typed_reply(status, std::move(body), "text/plain; charset=utf-8");
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
  return typed_reply(status, std::move(body), "application/json");
}

ScriptedReply ScriptedReply::redirect(int status, std::string location) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

ScriptedReply& ScriptedReply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string deflate_raw(std::string_view data) {
  beast::zlib::deflate_stream deflate;
  deflate.reset(6, 15, 8, beast::zlib::Strategy::normal);
  std::string compressed(deflate.upper_bound(data.size()) + 64, '\0');
  beast::zlib::z_params params;
  params.next_in = data.data();
  params.avail_in = data.size();
  params.next_out = compressed.data();
  params.avail_out = compressed.size();
  boost::system::error_code ec;
  deflate.write(params, beast::zlib::Flush::finish, ec);
  compressed.resize(params.total_out);
  return compressed;
}

std::string zlib_compress(std::string_view data) {
  // Header: deflate with a 32 KiB window, default level; the check bits make it a multiple of 31.
  std::string wrapped("\x78\x9c", 2);
  wrapped += deflate_raw(data);
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char c : data) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = (b << 16) | a;
  for (int shift = 24; shift >= 0; shift -= 8) wrapped += static_cast<char>((adler >> shift) & 0xff);
  return wrapped;
}

std::string gzip_compress(std::string_view data) {
  const std::string compressed = deflate_raw(data);
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  const auto le32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  // Member header: magic, deflate, no flags, no time, no extra flags, unknown OS.
  std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  member += compressed;
  member += le32(crc.checksum());
  member += le32(static_cast<std::uint32_t>(data.size()));
  return member;
}

// The header gives the encoder's default window as the default of window_bits.
static_assert(BROTLI_DEFAULT_WINDOW == 22);

std::string brotli_compress(std::string_view data, int window_bits) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, window_bits, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string zstd_compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

struct TestHttpServer::SslContextHolder {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

namespace {
// An accepted connection: its socket and the I/O context it belongs to,
// which outlives it.
struct AcceptedConnection {
  asio::io_context io;
  tcp::socket socket{io};
};
}  // namespace

// Runs one asynchronous operation of a connection on the connection's own I/O
// context, on the connection's thread, to its end. A connection does all its
// I/O this way, so that stop() can end whatever it waits on by closing its
// socket on that context: a shutdown from another thread does not wake a
// blocking read or write everywhere (under Wine it does not).
template <class Initiate>
boost::system::error_code complete(asio::io_context& io, Initiate initiate) {
  boost::system::error_code result = asio::error::operation_aborted;
  bool done = false;
  initiate([&](const boost::system::error_code& ec, auto&&...) {
    result = ec;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  return result;
}

asio::io_context& context_of(tcp::socket& socket) {
  return static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context));
}

struct TestHttpServer::Net {
  explicit Net(TestHttpServer& server) : server(server) {}

  void run_connection(tcp::socket socket);
  template <class Stream>
  void serve(Stream& stream, asio::io_context& io, PlainStream* plain, TlsStream* tls);
  // Registers a live socket so stop() can close it; false once stopping.
  bool register_socket(tcp::socket* socket);
  void unregister_socket(tcp::socket* socket);

  TestHttpServer& server;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<tcp::socket*> open_sockets;  // guarded by the server's mutex
};

TestHttpServer::TestHttpServer() : TestHttpServer(std::uint16_t{0}) {}

TestHttpServer::TestHttpServer(std::uint16_t port) : net_(std::make_unique<Net>(*this)) {
  listen(port);
}

void TestHttpServer::listen(std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  net_->acceptor.open(endpoint.protocol());
  net_->acceptor.set_option(asio::socket_base::reuse_address(true));
  net_->acceptor.bind(endpoint);
  net_->acceptor.listen();
  port_ = net_->acceptor.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::TestHttpServer(const TestCertificates& certificates)
    : net_(std::make_unique<Net>(*this)) {
  tls_context_ = std::make_unique<SslContextHolder>();
  auto& context = tls_context_->context;
  context.use_certificate_chain(
      asio::buffer(certificates.server_certificate_pem.data(), certificates.server_certificate_pem.size()));
  context.use_private_key(asio::buffer(certificates.server_key_pem.data(), certificates.server_key_pem.size()),
                          asio::ssl::context::pem);
  listen(0);
}

TestHttpServer::~TestHttpServer() { stop(); }

std::string TestHttpServer::base_url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestHttpServer::route(std::string path, ScriptedReply reply) {
  route(std::move(path), Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void TestHttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(handler);
}

void TestHttpServer::route_sequence(std::string path, std::vector<ScriptedReply> replies) {
  auto state = std::make_shared<std::pair<std::mutex, std::vector<ScriptedReply>>>();
  state->second = std::move(replies);
  auto next = std::make_shared<std::size_t>(0);
  route(std::move(path), Handler([state, next](const RecordedRequest&) {
          std::lock_guard lock(state->first);
          if (state->second.empty()) return ScriptedReply::text(404, "not found");
          const std::size_t index = std::min(*next, state->second.size() - 1);
          ++*next;
          return state->second[index];
        }));
}

void TestHttpServer::remove_route(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_.erase(path);
}

void TestHttpServer::on_upgrade(std::string path, UpgradeHandler handler) {
  std::lock_guard lock(mutex_);
  upgrades_[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& request : requests_) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

void TestHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool TestHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t TestHttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void TestHttpServer::record(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  recorded_.notify_all();
}

ScriptedReply TestHttpServer::reply_for(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(request.path);
    if (it == routes_.end()) return ScriptedReply::text(404, "not found");
    handler = it->second;
  }
  return handler(request);
}

std::optional<UpgradeHandler> TestHttpServer::upgrade_handler_for(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = upgrades_.find(path);
  if (it == upgrades_.end()) return std::nullopt;
  return it->second;
}

bool TestHttpServer::Net::register_socket(tcp::socket* socket) {
  std::lock_guard lock(server.mutex_);
  if (server.stopping_) return false;
  open_sockets.push_back(socket);
  return true;
}

void TestHttpServer::Net::unregister_socket(tcp::socket* socket) {
  std::lock_guard lock(server.mutex_);
  std::erase(open_sockets, socket);
}

void TestHttpServer::accept_loop() {
  for (;;) {
    // Each connection has an I/O context of its own, which an upgrade handler
    // runs to serve the connection asynchronously on the connection's thread
    // (a socket cannot move to another context once it is open: Windows binds
    // it to its context's completion port for good).
    auto connection = std::make_shared<AcceptedConnection>();
    boost::system::error_code ec;
    connection->socket = net_->acceptor.accept(connection->io, ec);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (ec) continue;
    ++connections_;
    connection_threads_.emplace_back([this, connection] {
      net_->run_connection(std::move(connection->socket));
    });
  }
}

void TestHttpServer::Net::run_connection(tcp::socket socket) {
  asio::io_context& io = context_of(socket);
  PlainStream plain(std::move(socket));
  boost::system::error_code ec;
  if (!server.tls_context_) {
    if (!register_socket(&plain.socket())) return;
    serve(plain, io, &plain, nullptr);
    unregister_socket(&plain.socket());
    plain.socket().shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  TlsStream stream(std::move(plain), server.tls_context_->context);
  tcp::socket* raw = &beast::get_lowest_layer(stream).socket();
  if (!register_socket(raw)) return;
  ec = complete(io, [&](auto handler) { stream.async_handshake(asio::ssl::stream_base::server, handler); });
  if (!ec) serve(stream, io, nullptr, &stream);
  unregister_socket(raw);
  raw->shutdown(tcp::socket::shutdown_both, ec);
}

template <class Stream>
void TestHttpServer::Net::serve(Stream& stream, asio::io_context& io, PlainStream* plain, TlsStream* tls) {
  // Reads fill the buffer's free space, and never less than 512 bytes: a
  // buffer that starts empty would take a large body 512 bytes at a time,
  // each read a round trip to the server process under Wine (2 MiB took
  // seconds there).
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u * 1024 * 1024);
    boost::system::error_code ec;
    ec = complete(io, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
    if (ec) return;
    const UpgradeRequest& request = parser.get();
    const RecordedRequest recorded = to_record(request);
    server.record(recorded);

    if (recorded.value("Upgrade")) {
      if (auto handler = server.upgrade_handler_for(recorded.path)) {
        UpgradeContext context{plain, tls, request, buffer};
        (*handler)(context);
        return;
      }
    }

    const ScriptedReply scripted = server.reply_for(recorded);
    http::response<http::string_body> response{static_cast<http::status>(scripted.status),
                                               request.version()};
    for (const auto& [name, value] : scripted.headers) response.insert(name, value);
    if (scripted.gzip) {
      response.body() = gzip_compress(scripted.body);
      if (response.find(http::field::content_encoding) == response.end()) {
        response.insert(http::field::content_encoding, "gzip");
      }
    } else {
      response.body() = scripted.body;
    }
    response.keep_alive(request.keep_alive() && !scripted.close);
    response.prepare_payload();
    if (scripted.chunked) response.chunked(true);
    if (scripted.stall_after) {
      http::response_serializer<http::string_body> serializer(response);
      ec = complete(io, [&](auto handler) { http::async_write_header(stream, serializer, handler); });
      const std::size_t size = std::min(*scripted.stall_after, response.body().size());
      std::string sent = response.body().substr(0, size);
      // A chunked body's bytes go out as one chunk, with no last chunk after it.
      if (scripted.chunked && size > 0) sent = fmt::format("{:x}\r\n{}\r\n", size, sent);
      if (!ec) {
        ec = complete(io, [&](auto handler) { asio::async_write(stream, asio::buffer(sent), handler); });
      }
      // Silence: the read ends when the client closes or stop() closes the socket.
      char ignored = 0;
      if (!ec) complete(io, [&](auto handler) { stream.async_read_some(asio::buffer(&ignored, 1), handler); });
      return;
    }
    ec = complete(io, [&](auto handler) { http::async_write(stream, response, handler); });
    if (ec || !response.keep_alive()) return;
  }
}

void TestHttpServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    // Each socket is closed on its connection's own context, which its thread
    // runs while it waits: the wait ends there. Its operations are cancelled
    // first: under Wine a close alone leaves a pending read waiting. (The
    // thread unregisters its socket under this lock before the context goes.)
    for (tcp::socket* socket : net_->open_sockets) {
      asio::post(socket->get_executor(), [socket] {
        boost::system::error_code ignored;
        socket->cancel(ignored);
        socket->close(ignored);
      });
    }
  }
  // A blocking accept does not wake when the acceptor closes: connect once to wake it.
  {
    boost::system::error_code ignored;
    tcp::socket waker(net_->io);
    waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    boost::system::error_code ignored;
    net_->acceptor.close(ignored);
  }
  {
    std::lock_guard lock(mutex_);
    threads = std::move(connection_threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace vexmoril::testing
