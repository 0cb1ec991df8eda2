/*
 * Opens a client connection to a D-Bus bus over a Unix domain socket. It tries each entry of an
 * address list in turn, authenticates with EXTERNAL using the process's user id, sends BEGIN, and
 * calls Hello to learn the connection's unique name. Transport owns the I/O context, the socket
 * and one buffer of received bytes. Every connect, write and read starts a single asynchronous
 * operation and drives the context until that operation completes or its deadline passes. call
 * encodes a request, writes it, and reads messages until the reply with its serial arrives,
 * queueing any signals it sees. wait_for_signal consumes that queue first. All of this runs on the
 * calling thread.
 */
#include "credentials/dbus_connection.h"

#ifndef _WIN32

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>
#include <unistd.h>

namespace vexmoril::dbus {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Local = asio::local::stream_protocol;

namespace {

// Bounds how many bytes may pile up in the buffer while no "\r\n" has arrived.
constexpr std::size_t kMaxAuthLine = 16 * 1024;
// Each read grows the buffer by this much, then shrinks it back to the bytes actually received.
constexpr std::size_t kReadChunk = 64 * 1024;
// Signals kept for a later wait_for_signal; older ones go first.
constexpr std::size_t kMaxQueuedSignals = 256;

constexpr std::string_view kBusName = "org.freedesktop.DBus";
constexpr std::string_view kBusPath = "/org/freedesktop/DBus";

// 25000 ms gives "25 s"; 1500 ms gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

// Returns -1 for any character that is not a hex digit; unescape treats that as malformed.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value of a D-Bus address: %XX stands for the byte XX.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two more characters. "a%2Fb" gives "a/b", while "ab%2" or "ab%" gives nullopt.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The socket of one address of the list, or why it cannot be used.
std::expected<Local::endpoint, std::string> endpoint_of(std::string_view entry) {
  // Only the unix transport is accepted. Keys other than path and abstract are ignored, a repeated
  // key keeps its last value, and path wins when both are given. For example,
  // "unix:path=/run/user/1000/bus" yields that filesystem path.
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return std::unexpected("malformed address");
  if (entry.substr(0, colon) != "unix") {
    return std::unexpected(fmt::format("transport \"{}\" is not supported", entry.substr(0, colon)));
  }
  std::string_view params = entry.substr(colon + 1);
  std::optional<std::string> path, abstract;
  while (!params.empty()) {
    const auto comma = params.find(',');
    const std::string_view pair = params.substr(0, comma);
    // The last pair has no trailing comma, so an empty view ends the loop.
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) return std::unexpected("malformed address");
    auto value = unescape(pair.substr(equals + 1));
    if (!value) return std::unexpected("malformed address");
    const std::string_view key = pair.substr(0, equals);
    if (key == "path") path = std::move(*value);
    if (key == "abstract") abstract = std::move(*value);
  }
  if (path) return Local::endpoint(*path);
  if (abstract) {
    // The abstract namespace: a name that starts with a NUL byte.
    return Local::endpoint(std::string(1, '\0') + *abstract);
  }
  return std::unexpected("address names no socket");
}

// Lowercase, two digits per byte; the uid text "1000" becomes "31303030".
std::string hex_text(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

std::string CallError::text() const {
  return name.empty() ? message : fmt::format("{}: {}", name, message);
}

CallResult<std::string> session_bus_address() {
  // A variable that is set but empty counts as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    const auto socket = std::filesystem::path(runtime) / "bus";
    // A failed existence check (ec set) counts as no socket, and the function falls through to the
    // error.
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::unexpected(
      failure("no session bus to reach: DBUS_SESSION_BUS_ADDRESS is not set"));
}

// The socket and the bytes read from it but not yet used. Every wait is
// bounded by a deadline, except where none is given.
class Connection::Transport {
 public:
  asio::io_context io;
  Local::socket socket{io};
  // Holds bytes received but not yet consumed. The authentication reads and the message reads
  // share it, so anything the bus sends right after its OK line stays here for read_message.
  std::string buffer;

  CallResult<void> connect(const Local::endpoint& endpoint, Clock::time_point deadline) {
    // async_connect's handler takes only an error code, so it is adapted to the (error, count)
    // form that run expects.
    auto done = run(
        [&](auto handler) {
          socket.async_connect(endpoint, [handler](const boost::system::error_code& ec) mutable {
            handler(ec, 0);
          });
        },
        deadline);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  CallResult<void> write(std::string_view bytes, Clock::time_point deadline) {
    auto done = run(
        [&](auto handler) { asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), handler); },
        deadline);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // One line of the authentication exchange, without its "\r\n".
  CallResult<std::string> read_line(Clock::time_point deadline) {
    for (;;) {
      if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return line;
      }
      // The length limit is checked only after no line end was found, so a complete line in a
      // large buffer is still returned.
      if (buffer.size() > kMaxAuthLine) {
        return std::unexpected(failure("the bus sent an overlong authentication line"));
      }
      if (auto more = read_some(deadline); !more) return std::unexpected(more.error());
    }
  }

  // One whole message; without a deadline it waits as long as the peer is there.
  CallResult<Message> read_message(std::optional<Clock::time_point> deadline) {
    for (;;) {
      // The total size becomes known only once the 16-byte fixed header is buffered. After that
      // the loop reads until the whole message is present.
      if (buffer.size() >= 16) {
        auto size = message_size(std::string_view(buffer).substr(0, 16));
        if (!size) return std::unexpected(failure("the bus sent a malformed message: " + size.error()));
        if (buffer.size() >= *size) {
          auto message = decode(std::string_view(buffer).substr(0, *size));
          // The message's bytes are erased even when decoding fails, so the buffer does not keep
          // holding them.
          buffer.erase(0, *size);
          if (!message) {
            return std::unexpected(failure("the bus sent a malformed message: " + message.error()));
          }
          return std::move(*message);
        }
      }
      if (auto more = read_some(deadline); !more) return std::unexpected(more.error());
    }
  }

 private:
  CallResult<void> read_some(std::optional<Clock::time_point> deadline) {
    const std::size_t had = buffer.size();
    buffer.resize(had + kReadChunk);
    auto done = run(
        [&](auto handler) { socket.async_read_some(asio::buffer(buffer.data() + had, kReadChunk), handler); },
        deadline);
    // On success the buffer keeps only the bytes received; on failure it returns to its earlier
    // size.
    buffer.resize(had + (done ? *done : 0));
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // Starts one operation and runs the I/O context until it completes or the
  // deadline passes; then the operation is cancelled. A time-out is reported
  // with the message "timed out", for the caller to say who was silent.
  template <class Start>
  CallResult<std::size_t> run(Start start, std::optional<Clock::time_point> deadline) {
    bool done = false;
    boost::system::error_code result;
    std::size_t transferred = 0;
    start([&](const boost::system::error_code& ec, std::size_t n) {
      done = true;
      result = ec;
      transferred = n;
    });
    // restart is needed because a context that has run out of work or reached its deadline stays
    // stopped until restarted.
    io.restart();
    if (deadline) {
      io.run_until(*deadline);
    } else {
      io.run();
    }
    // After a time-out, the operation is cancelled and the context run again. This lets the
    // handler, which writes to the locals captured above by reference, run with its aborted status
    // before they go out of scope.
    if (!done) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      io.restart();
      io.run();
      return std::unexpected(failure("timed out"));
    }
    // These three errors all mean the peer went away, so they are reported with one message.
    if (result == asio::error::eof || result == asio::error::broken_pipe ||
        result == asio::error::connection_reset) {
      return std::unexpected(failure("the bus closed the connection"));
    }
    if (result) return std::unexpected(failure(result.message()));
    return transferred;
  }
};

Connection::Connection(std::unique_ptr<Transport> transport, ConnectionOptions options)
    : transport_(std::move(transport)), options_(options) {}

Connection::~Connection() = default;

CallResult<std::unique_ptr<Connection>> Connection::open_session_bus(ConnectionOptions options) {
  auto address = session_bus_address();
  if (!address) return std::unexpected(address.error());
  return open(*address, options);
}

CallResult<std::unique_ptr<Connection>> Connection::open(std::string_view address,
                                                         ConnectionOptions options) {
  // A single deadline covers connecting, authenticating and BEGIN. Hello, sent through call, gets
  // a fresh deadline of its own.
  const auto deadline = Clock::now() + options.call_timeout;
  const auto unreachable = [&](std::string_view why) {
    return std::unexpected(failure(fmt::format("cannot reach the session bus at {}: {}", address, why)));
  };
  auto transport = std::make_unique<Transport>();
  // This text is reported when the list has no non-empty entry at all.
  std::string last_error = "address names no socket";
  bool connected = false;
  std::string_view entries = address;
  while (!entries.empty() && !connected) {
    const auto semicolon = entries.find(';');
    const std::string_view entry = entries.substr(0, semicolon);
    entries = semicolon == std::string_view::npos ? std::string_view() : entries.substr(semicolon + 1);
    // Empty entries, as from "a;;b" or a trailing ';', are skipped.
    if (entry.empty()) continue;
    auto endpoint = endpoint_of(entry);
    if (!endpoint) {
      last_error = endpoint.error();
      continue;
    }
    if (auto done = transport->connect(*endpoint, deadline); done) {
      connected = true;
    } else {
      last_error = done.error().message;
      boost::system::error_code ignored;
      // Closing lets the same socket object be used to connect to the next entry.
      transport->socket.close(ignored);
    }
  }
  if (!connected) return unreachable(last_error);

  // Authentication by user id, then the first message right behind BEGIN.
  const std::string uid = std::to_string(::getuid());
  // The protocol begins with one NUL byte. Building the string with an explicit length of 15 keeps
  // that NUL, which a C string literal alone would end at. For uid 1000 the line is "AUTH EXTERNAL
  // 31303030".
  if (auto sent = transport->write(std::string("\0AUTH EXTERNAL ", 15) + hex_text(uid) + "\r\n", deadline);
      !sent) {
    return unreachable(sent.error().message);
  }
  auto answer = transport->read_line(deadline);
  if (!answer) return unreachable(answer.error().message);
  // Any answer other than "OK " followed by the server's id, such as REJECTED, ends the attempt.
  if (!answer->starts_with("OK ")) {
    return unreachable(fmt::format("the bus refused to authenticate this user ({})", *answer));
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Connection> connection(new Connection(std::move(transport), options));
  if (auto sent = connection->transport_->write("BEGIN\r\n", deadline); !sent) {
    return unreachable(sent.error().message);
  }
  auto hello = connection->call(std::string(kBusName), std::string(kBusPath), std::string(kBusName),
                                "Hello", {});
  if (!hello) {
    // An error reply from the bus keeps its D-Bus name; transport failures get the address
    // prefixed.
    if (hello.error().is_reply()) return std::unexpected(hello.error());
    return unreachable(hello.error().message);
  }
  if (hello->signature() != "s") return unreachable("the bus answered Hello without a name");
  connection->unique_name_ = hello->first_text();
  return connection;
}

CallResult<Message> Connection::call(std::string destination, std::string path,
                                     std::string interface, std::string member,
                                     std::vector<Value> body) {
  // Serial 0 is not valid in D-Bus, so the counter skips it on wrap-around. A request sent with
  // 0xFFFFFFFF leaves 0, which becomes 1.
  const auto deadline = Clock::now() + options_.call_timeout;
  Message request;
  request.type = MessageType::MethodCall;
  request.serial = next_serial_++;
  if (next_serial_ == 0) next_serial_ = 1;
  request.destination = std::move(destination);
  request.path = std::move(path);
  request.interface = std::move(interface);
  request.member = std::move(member);
  request.body = std::move(body);
  auto bytes = encode(request);
  if (!bytes) return std::unexpected(failure("cannot encode the request: " + bytes.error()));

  // Replaces the bare "timed out" from run, as in "org.freedesktop.DBus did not answer Hello
  // within 25 s".
  const auto silent = [&] {
    return failure(fmt::format("{} did not answer {} within {}", request.destination,
                               request.member, seconds_text(options_.call_timeout)));
  };
  if (auto sent = transport_->write(*bytes, deadline); !sent) {
    return std::unexpected(sent.error().message == "timed out" ? silent() : sent.error());
  }
  for (;;) {
    auto message = transport_->read_message(deadline);
    if (!message) {
      return std::unexpected(message.error().message == "timed out" ? silent() : message.error());
    }
    if (message->type == MessageType::Signal) {
      // The queue holds at most kMaxQueuedSignals; the oldest signal is dropped to make room.
      if (signals_.size() >= kMaxQueuedSignals) signals_.pop_front();
      signals_.push_back(std::move(*message));
      continue;
    }
    // Replies to other serials, and method calls from peers, are read and dropped here without an
    // answer.
    if (message->reply_serial != request.serial) continue;
    if (message->type == MessageType::Error) {
      return std::unexpected(CallError{message->error_name, message->first_text()});
    }
    if (message->type == MessageType::MethodReturn) return std::move(*message);
  }
}

CallResult<Message> Connection::wait_for_signal(std::string_view path, std::string_view interface,
                                                std::string_view member) {
  // Queued signals are searched oldest first. Once reading from the socket, any message that does
  // not match, including other signals, is discarded rather than queued.
  const auto matches = [&](const Message& m) {
    return m.type == MessageType::Signal && m.path == path && m.interface == interface &&
           m.member == member;
  };
  for (auto it = signals_.begin(); it != signals_.end(); ++it) {
    if (matches(*it)) {
      Message found = std::move(*it);
      signals_.erase(it);
      return found;
    }
  }
  for (;;) {
    auto message = transport_->read_message(std::nullopt);
    if (!message) return std::unexpected(message.error());
    if (matches(*message)) return std::move(*message);
  }
}

}  // namespace vexmoril::dbus

#endif  // _WIN32
