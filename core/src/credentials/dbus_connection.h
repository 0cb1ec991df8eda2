#pragma once
// A client connection to a D-Bus message bus (the user's session bus), with
// blocking method calls that wait at most a bounded time for their reply.
// Unix only: the bus is reached over a Unix domain socket and the client
// proves who it is by its user id.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "credentials/dbus_wire.h"

namespace vexmoril::dbus {

// A failed call: either the peer's error reply (its D-Bus error name and
// message) or a failure of the connection itself (no name).
struct CallError {
  std::string name;
  std::string message;

  bool is_reply() const { return !name.empty(); }
  // "name: message" for an error reply, the message alone otherwise.
  std::string text() const;
};

// A failure of the connection or of what was sent or received, not a reply.
inline CallError failure(std::string message) { return CallError{{}, std::move(message)}; }

template <class T>
using CallResult = std::expected<T, CallError>;

struct ConnectionOptions {
  // How long a method call waits for its reply (the bus's own default).
  std::chrono::milliseconds call_timeout = std::chrono::seconds(25);
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user's
// runtime directory's bus socket when there is one.
CallResult<std::string> session_bus_address();

class Connection {
 public:
  // Connects to the first usable address of `address` (a D-Bus address list:
  // unix:path=... or unix:abstract=..., separated by ';'), authenticates and
  // registers on the bus.
  static CallResult<std::unique_ptr<Connection>> open(std::string_view address,
                                                      ConnectionOptions options = {});
  static CallResult<std::unique_ptr<Connection>> open_session_bus(ConnectionOptions options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Calls a method and returns its reply; an error reply is a CallError with
  // the error's name.
  CallResult<Message> call(std::string destination, std::string path, std::string interface,
                           std::string member, std::vector<Value> body);

  // Waits, without a time limit, for a signal from `path` with this interface
  // and member; ends early only when the connection does. Signals that came
  // while a call waited for its reply are looked at first.
  CallResult<Message> wait_for_signal(std::string_view path, std::string_view interface,
                                      std::string_view member);

  // The name the bus gave this connection.
  const std::string& unique_name() const { return unique_name_; }

 private:
  class Transport;
  Connection(std::unique_ptr<Transport> transport, ConnectionOptions options);

  std::unique_ptr<Transport> transport_;
  ConnectionOptions options_;
  std::uint32_t next_serial_ = 1;
  std::string unique_name_;
  std::deque<Message> signals_;
};

}  // namespace vexmoril::dbus
