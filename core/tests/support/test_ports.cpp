/*
 * Finds a free loopback port by binding port 0, reading the chosen port, then closing the acceptor
 * on return.
 */
#include "test_ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vexmoril::testing {

std::uint16_t closed_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace vexmoril::testing
