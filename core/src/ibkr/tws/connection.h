#pragma once
// One TCP connection to the gateway: the handshake, startApi, and the framed
// byte stream after it. Its own thread runs the socket; every incoming frame
// and the one end of the connection are handed to the owner's callbacks on
// that thread. Sends are queued and written in order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/error.h"

namespace vexmoril::ibkr::tws {

struct ServerHello {
  std::int32_t server_version = 0;
  std::string connection_time;
};

struct ConnectionCallbacks {
  // Each frame after the server hello, split into fields, with the server
  // version the hello announced.
  std::function<void(std::int32_t server_version, const std::vector<std::string_view>& fields)> on_frame;
  // Called once when the connection ends for any reason but close().
  std::function<void(const Error& why)> on_lost;
};

class Connection {
 public:
  // Connects to "host:port", sends the handshake, waits for the hello, checks
  // the server version and sends startApi. Gives up after `timeout`.
  static TwsResult<std::shared_ptr<Connection>> open(std::string_view address, std::int32_t client_id,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t max_message_length,
                                                     ConnectionCallbacks callbacks);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ServerHello& hello() const;

  // Queues bytes for writing; false when the connection is already gone.
  bool send(std::string bytes);

  // Closes the socket (no on_lost callback follows) and waits for the
  // connection's thread to end. Must not be called from a callback.
  void close();

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port" ("[v6]:port" allowed); an error text otherwise.
TwsResult<std::pair<std::string, std::uint16_t>> split_address(std::string_view address);

}  // namespace vexmoril::ibkr::tws
