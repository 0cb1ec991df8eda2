#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 with an ephemeral port, optionally
// over TLS, for tests and for the fake platform. Replies are scripted per
// path; every request is recorded as it came over the wire (header names in
// their letter case and order). A path can be handed over whole to an upgrade
// handler (the WebSocket endpoint of the fake platform lives there).
//
// Routes, upgrade handlers and the record may be changed and read from any
// thread while the server runs; every connection is served on its own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vexmoril::testing {

struct TestCertificates;

using WireHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string request_line;  // e.g. "POST /api/auth/login HTTP/1.1"
  std::string method;
  std::string target;        // path and query as sent
  std::string path;          // target before '?'
  WireHeaders headers;       // as received: order and letter case kept
  std::string body;

  // Values of every header with this name (letter case ignored), in wire order.
  std::vector<std::string> values(std::string_view name) const;
  // The first such value, if any.
  std::optional<std::string> value(std::string_view name) const;
  // The header names in wire order.
  std::vector<std::string> names() const;
};

struct ScriptedReply {
  int status = 200;
  WireHeaders headers;  // sent in this order; repeat a name to send it several times
  std::string body;
  bool gzip = false;    // send the body gzip-compressed with Content-Encoding: gzip
  bool close = false;   // close the connection after this reply
  bool chunked = false; // send the body chunked, without Content-Length
  // Send the status line, the headers (Content-Length of the whole body, or
  // chunked: these bytes as one chunk) and only this many bytes of the body,
  // then nothing until the client goes away.
  std::optional<std::size_t> stall_after;

  static ScriptedReply text(int status, std::string body);
  static ScriptedReply json(int status, std::string body);
  static ScriptedReply redirect(int status, std::string location);
  ScriptedReply& header(std::string name, std::string value);
};

using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

// What an upgrade handler takes over (test_http_upgrade.h): the server's own
// networking stays out of this header, which most tests include.
struct UpgradeContext;
using UpgradeHandler = std::function<void(UpgradeContext&)>;

class TestHttpServer {
 public:
  // Plain HTTP.
  TestHttpServer();
  // Plain HTTP on a given port of 127.0.0.1 (the standalone fakes).
  explicit TestHttpServer(std::uint16_t port);
  // HTTPS with the server certificate of `certificates`.
  explicit TestHttpServer(const TestCertificates& certificates);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_context_ != nullptr; }
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}", no trailing '/'.
  std::string base_url() const;

  // Requests to `path` (matched without the query) get this reply. Unknown
  // paths get 404 with the body "not found".
  void route(std::string path, ScriptedReply reply);
  void route(std::string path, Handler handler);
  // Replies taken in turn; the last one repeats.
  void route_sequence(std::string path, std::vector<ScriptedReply> replies);
  void remove_route(const std::string& path);
  // Upgrade requests ("Upgrade" header present) to `path` go to the handler.
  void on_upgrade(std::string path, UpgradeHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // Waits until at least `count` requests were recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Connections accepted so far.
  std::size_t connection_count() const;

  // Stops accepting, shuts down open connections and joins every thread.
  void stop();

 private:
  struct SslContextHolder;
  // The I/O context, the acceptor, the open sockets and what serves a connection.
  struct Net;

  // Binds 127.0.0.1:port (0: an ephemeral one) and starts accepting.
  void listen(std::uint16_t port);
  void accept_loop();
  ScriptedReply reply_for(const RecordedRequest& request);
  std::optional<UpgradeHandler> upgrade_handler_for(const std::string& path);
  void record(const RecordedRequest& request);

  std::unique_ptr<SslContextHolder> tls_context_;
  std::unique_ptr<Net> net_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, UpgradeHandler> upgrades_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connection_threads_;
  std::size_t connections_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread accept_thread_;
};

// Gzip-compresses `data` (a complete gzip member).
std::string gzip_compress(std::string_view data);
// Raw deflate data of `data`, without zlib or gzip wrapper.
std::string deflate_raw(std::string_view data);
// Deflate data of `data` in the zlib wrapper.
std::string zlib_compress(std::string_view data);
// `data` in the "br" and "zstd" content codings. A brotli decoder hands out
// its text a window at a time: a small one (10 to 24 bits; 22 is the
// encoder's default) makes it hand out text before the data ends.
std::string brotli_compress(std::string_view data, int window_bits = 22);
std::string zstd_compress(std::string_view data);

}  // namespace vexmoril::testing
