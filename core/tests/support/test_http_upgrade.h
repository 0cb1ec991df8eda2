#pragma once
// What a TestHttpServer upgrade handler is handed: the connection's stream and
// the upgrade request it has read.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "test_http_server.h"

namespace vexmoril::testing {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// What an upgrade handler takes over: the connection's stream (exactly one of
// the two, by server mode), the request as parsed and any bytes read past it.
// The handler runs on the connection's thread; the connection closes when it
// returns. It must return once its stream fails (stop() shuts streams down).
struct UpgradeContext {
  PlainStream* plain = nullptr;
  TlsStream* tls = nullptr;
  const UpgradeRequest& request;
  boost::beast::flat_buffer& buffer;
};

}  // namespace vexmoril::testing
