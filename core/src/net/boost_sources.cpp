// The non-template parts of Asio and Beast (the I/O services, socket
// operations, TLS glue, the WebSocket handshake's digests), compiled once here
// rather than inline in every file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
