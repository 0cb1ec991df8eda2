/*
 * Runs one gateway connection on a dedicated socket thread that owns an asio io_context. open()
 * starts the resolve, connect, handshake and read chain, then blocks on a condition variable until
 * the hello settles it. Outgoing bytes are posted from any thread onto that io_context and written
 * one at a time from a queue. close() and every failure funnel into shut_socket(); once the socket
 * is closed no work is left, so io.run() returns and the thread can be joined. The atomics `open`
 * and `closing` are the only state read across threads.
 */
#include "ibkr/tws/connection.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "ibkr/tws/client.h"
#include "ibkr/tws/requests.h"
#include "ibkr/tws/wire.h"

namespace vexmoril::ibkr::tws {

namespace asio = boost::asio;
using asio::ip::tcp;

// rfind takes the last colon, so "[::1]:4001" splits into "[::1]" and "4001", and the brackets are
// stripped afterwards to give host "::1". A leading colon (":4001") is rejected before any
// parsing.
TwsResult<std::pair<std::string, std::uint16_t>> split_address(std::string_view address) {
  auto invalid = [&] {
    return std::unexpected(Error{ErrorKind::Connect, 502,
                                 fmt::format("invalid gateway address \"{}\": expected host:port", address)});
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return invalid();
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars must consume the whole text, so "host:40x1" fails; it also fails on an empty text.
  // The explicit range check rejects "host:70000", which still fits in unsigned.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535 ||
      host.empty()) {
    return invalid();
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

namespace {

// Code 502 unless a caller passes another, as the oversize-frame path does with 507.
Error lost(std::string text, std::int32_t code = 502) {
  return Error{ErrorKind::ConnectionReset, code, std::move(text)};
}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  tcp::resolver resolver{io};
  tcp::socket socket{io};
  asio::steady_timer flush_timer{io};
  std::thread thread;
  std::mutex join_mutex;
  ConnectionCallbacks callbacks;
  // The limit on a single frame's body, compared against each decoded length before any body is
  // allocated.
  std::size_t max_message_length = kMaxMessageLength;
  std::int32_t client_id = 0;
  ServerHello hello;

  // Read by send() on caller threads; cleared by fail() or close(), whichever runs first.
  std::atomic<bool> open{true};
  // Set only by close(); it silences every later failure report and stops frames from reaching
  // on_frame.
  std::atomic<bool> closing{false};

  // Socket-thread state.
  bool handshaking = true;
  bool shut = false;      // the socket is closed; nothing more is written
  bool flushing = false;  // close() waits for the queued writes
  std::deque<std::string> writes;
  bool writing = false;
  // The length prefix of the frame being read; decode_length turns it into the body size.
  unsigned char header[4] = {};
  // Reused for every frame; the string_views handed to on_frame point into it, so they are valid
  // only during that callback.
  std::vector<char> body;

  // The handshake's outcome, for the thread that waits in open().
  std::mutex mutex;
  std::condition_variable settled;
  std::optional<Error> handshake_error;
  bool handshake_done = false;

  // The last reference can be dropped inside a handler on the socket thread itself, and joining
  // one's own thread throws, so the thread is detached in that case.
  ~Impl() {
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  // Only the first outcome counts: a timeout or a later failure cannot overwrite a result open()
  // may already have read.
  void settle(std::optional<Error> error) {
    {
      std::lock_guard lock(mutex);
      if (handshake_done) return;
      handshake_done = true;
      handshake_error = std::move(error);
    }
    settled.notify_all();
  }

  void shut_socket() {
    shut = true;
    boost::system::error_code ignored;
    // Cancelling the timer, the resolver and socket operations makes their pending handlers run
    // with an error, so io.run() runs out of work and returns.
    flush_timer.cancel();
    resolver.cancel();
    // A write the gateway no longer takes is cancelled before the socket
    // closes: closing alone ends it on Linux and Windows, but not under Wine,
    // whose closesocket leaves a pending overlapped send waiting on the peer.
    socket.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The end of the connection, seen on the socket thread.
  void fail(Error error) {
    // exchange makes on_lost fire at most once, even when several aborted handlers each call
    // fail().
    bool was_open = open.exchange(false);
    shut_socket();
    if (closing) return;
    if (handshaking) {
      // Rewritten as a connect failure, but the text still says "connection reset", so
      // is_connection_reset() still reports it as retryable.
      if (error.kind == ErrorKind::ConnectionReset) error.kind = ErrorKind::Connect;
      settle(std::move(error));
      return;
    }
    if (was_open && callbacks.on_lost) callbacks.on_lost(error);
  }

  void start(const std::string& host, std::uint16_t port) {
    // Each handler captures a shared pointer, which keeps Impl alive while any operation is
    // pending.
    auto self = shared_from_this();
    resolver.async_resolve(host, std::to_string(port),
                           [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                             if (ec) return self->fail(Error{ErrorKind::Connect, 502, ec.message()});
                             asio::async_connect(self->socket, results,
                                                 [self](const boost::system::error_code& ec, const tcp::endpoint&) {
                                                   if (ec) return self->fail(Error{ErrorKind::Connect, 502, ec.message()});
                                                   boost::system::error_code ignored;
                                                   self->socket.set_option(tcp::no_delay(true), ignored);
                                                   // The handshake is queued before the first read
                                                   // starts, so the hello is never awaited without the
                                                   // request having been sent.
                                                   self->queue_write(encode_handshake(kMinServerVersion, kMaxServerVersion));
                                                   self->read_header();
                                                 });
                           });
  }

  // A gateway that stops reading must not make the queue grow without end.
  static constexpr std::size_t kMaxQueuedWrites = 10000;

  void queue_write(std::string bytes) {
    if (writes.size() >= kMaxQueuedWrites) {
      // Reached only when 10000 frames are queued; the connection ends as a reset rather than
      // holding more memory.
      return fail(lost("connection reset: the gateway stopped reading requests; the connection was dropped"));
    }
    writes.push_back(std::move(bytes));
    if (!writing) write_next();
  }

  // Exactly one async_write is in flight at a time. The front string stays in the deque until its
  // write completes, which keeps the buffer alive.
  void write_next() {
    if (writes.empty() || shut) {
      writing = false;
      // This is how a flushing close() ends: the socket is shut once the queue has drained.
      if (flushing) shut_socket();
      return;
    }
    writing = true;
    auto self = shared_from_this();
    asio::async_write(socket, asio::buffer(writes.front()), [self](const boost::system::error_code& ec, std::size_t) {
      if (ec) {
        self->writing = false;
        return self->fail(lost("connection reset: " + ec.message()));
      }
      self->writes.pop_front();
      self->write_next();
    });
  }

  std::string closed_text() const {
    return handshaking ? "connection reset: the gateway closed the connection during the handshake"
                       : "connection reset: the gateway closed the connection";
  }

  static constexpr const char* kCutText =
      "connection reset: failed to fill whole buffer (the gateway closed the connection in the middle of a message)";

  void read_header() {
    auto self = shared_from_this();
    asio::async_read(socket, asio::buffer(header), [self](const boost::system::error_code& ec, std::size_t n) {
      if (ec) {
        // An eof with no header bytes read means the gateway closed between frames. Any partial
        // header means a frame was cut off.
        if (ec == asio::error::eof) return self->fail(lost(n == 0 ? self->closed_text() : kCutText));
        return self->fail(lost("connection reset: " + ec.message()));
      }
      std::uint32_t length = decode_length(self->header);
      if (length > self->max_message_length) {
        return self->fail(lost(fmt::format("connection reset: the gateway sent a message of {} bytes, more than the "
                                           "limit of {}; the connection was dropped",
                                           length, self->max_message_length),
                               507));
      }
      // Empty frames are skipped without touching the body buffer.
      if (length == 0) return self->read_header();
      self->read_body(length);
    });
  }

  void read_body(std::uint32_t length) {
    body.resize(length);
    auto self = shared_from_this();
    asio::async_read(socket, asio::buffer(body), [self](const boost::system::error_code& ec, std::size_t) {
      if (ec) {
        if (ec == asio::error::eof) return self->fail(lost(kCutText));
        return self->fail(lost("connection reset: " + ec.message()));
      }
      std::vector<std::string_view> fields = split_fields(std::string_view(self->body.data(), self->body.size()));
      if (self->handshaking) {
        // During the handshake, frames go to the hello check and are never passed to on_frame.
        self->on_hello_candidate(fields);
      } else if (self->callbacks.on_frame && !self->closing) {
        self->callbacks.on_frame(self->hello.server_version, fields);
      }
      // After fail() or close() the read chain stops here, which lets the io_context run out of
      // work.
      if (self->open) self->read_header();
    });
  }

  // The hello is the first frame of exactly two fields.
  void on_hello_candidate(const std::vector<std::string_view>& fields) {
    // Frames of any other field count are ignored while waiting for the hello.
    if (fields.size() != 2) return;
    std::string_view version_text = fields[0];
    std::int32_t version = 0;
    auto [end, ec] = std::from_chars(version_text.data(), version_text.data() + version_text.size(), version);
    if (ec != std::errc() || end != version_text.data() + version_text.size()) {
      return fail(Error{ErrorKind::Connect, 505,
                        fmt::format("the gateway's hello carries no server version: \"{}\"", version_text)});
    }
    // A version of -1 asks for a redirect, and fields[1] carries the address to redirect to.
    if (version == -1) {
      return fail(Error{ErrorKind::Connect, 502,
                        fmt::format("the gateway asked to reconnect to {}; redirects are not supported",
                                    std::string(fields[1]))});
    }
    if (version < kMinServerVersion || version > kMaxServerVersion) {
      return fail(Error{ErrorKind::Connect, 506,
                        fmt::format("unsupported server version {} (this client speaks {}..{})", version,
                                    kMinServerVersion, kMaxServerVersion)});
    }
    hello.server_version = version;
    hello.connection_time = std::string(fields[1]);
    auto start_api = encode_start_api(client_id);
    if (!start_api) return fail(start_api.error());
    queue_write(std::move(*start_api));
    // handshaking is cleared before settle() wakes open(), so any later failure goes to on_lost
    // instead of to the finished handshake.
    handshaking = false;
    settle(std::nullopt);
  }

  // The socket thread. Nothing that goes wrong in a handler (ours or the
  // owner's callbacks) may leave the thread and end the process: it ends the
  // connection instead, which the owner sees as a reset.
  void run() noexcept {
    // io.run() rethrows a handler's exception. The connection is dropped and the loop runs again,
    // so the aborted handlers still complete before the thread ends.
    while (true) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        drop_after(e.what());
      } catch (...) {
        drop_after("unknown error");
      }
    }
  }

  void drop_after(std::string_view what) noexcept {
    try {
      fail(lost(fmt::format("connection reset: the connection was dropped after an internal error: {}", what)));
    } catch (...) {
      // Only the owner's loss callback can get here; the socket is shut by then.
    }
  }

  void close(std::chrono::milliseconds flush_limit) {
    // closing is set before the socket is shut, so the handlers aborted by the shutdown report
    // nothing.
    closing = true;
    open = false;
    // Raw pointers: once the socket thread has ended the handlers are never
    // run, and a shared pointer inside them would keep this object alive.
    // Writes posted before this are queued by the time it runs.
    asio::post(io, [this, flush_limit] {
      if (shut) return;
      flushing = true;
      // With no write in flight, or with no time allowed, the socket is shut at once and queued
      // bytes are dropped. Otherwise write_next() shuts it when the queue drains.
      if (!writing || flush_limit <= std::chrono::milliseconds::zero()) return shut_socket();
      flush_timer.expires_after(flush_limit);
      flush_timer.async_wait([this](const boost::system::error_code& ec) {
        // operation_aborted means shut_socket() already ran and cancelled the timer. With a 500 ms
        // limit and a stalled write, the socket is shut after 500 ms.
        if (!ec) shut_socket();
      });
    });
    // Serialises concurrent closes, such as an explicit close() and the destructor, so only one of
    // them joins the thread.
    std::lock_guard lock(join_mutex);
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // No flush time: writes still queued when the Connection is destroyed are discarded.
  if (impl_) impl_->close(std::chrono::milliseconds::zero());
}

// Written on the socket thread before settle(); open() reads the outcome under the same mutex, so
// the hello is complete by the time a Connection exists.
const ServerHello& Connection::hello() const { return impl_->hello; }

// true means only that the bytes were posted; they may still be dropped if the connection fails
// first.
bool Connection::send(std::string bytes) {
  if (!impl_->open) return false;
  std::weak_ptr<Impl> weak = impl_;
  // A weak pointer, so a task that never runs cannot keep Impl alive. The deque is touched only on
  // the socket thread.
  asio::post(impl_->io, [weak, bytes = std::move(bytes)]() mutable {
    if (auto impl = weak.lock()) impl->queue_write(std::move(bytes));
  });
  return true;
}

void Connection::close(std::chrono::milliseconds flush_limit) { impl_->close(flush_limit); }

TwsResult<std::shared_ptr<Connection>> Connection::open(std::string_view address, std::int32_t client_id,
                                                        std::chrono::milliseconds timeout,
                                                        std::size_t max_message_length,
                                                        ConnectionCallbacks callbacks) {
  auto parts = split_address(address);
  if (!parts) return std::unexpected(parts.error());

  auto impl = std::make_shared<Impl>();
  impl->callbacks = std::move(callbacks);
  impl->client_id = client_id;
  impl->max_message_length = max_message_length;
  try {
    // The pending resolve gives io.run() work, so the thread does not return as soon as it starts.
    impl->start(parts->first, parts->second);
    impl->thread = std::thread([impl] { impl->run(); });
  } catch (const std::exception& e) {
    return std::unexpected(Error{ErrorKind::Connect, 502, e.what()});
  }

  std::unique_lock lock(impl->mutex);
  bool done = impl->settled.wait_for(lock, timeout, [&] { return impl->handshake_done; });
  std::optional<Error> error = impl->handshake_error;
  lock.unlock();
  if (!done) {
    // close() sets closing, so a hello or failure that arrives after the timeout is silently
    // discarded.
    impl->close(std::chrono::milliseconds::zero());
    return std::unexpected(Error{ErrorKind::Timeout, 502,
                                 fmt::format("timed out after {} ms waiting for the gateway's handshake reply",
                                             timeout.count())});
  }
  if (error) {
    impl->close(std::chrono::milliseconds::zero());
    return std::unexpected(std::move(*error));
  }
  // new is used directly because the constructor is private and make_shared cannot reach it.
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

}  // namespace vexmoril::ibkr::tws
