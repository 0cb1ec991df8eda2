#pragma once
// The DXtrade connect sequence: sign in, open the stream, switch to the
// configured account and let the stream settle, reopen it when the account
// changed, guard live accounts, make sure a default stock route is set, and
// hand over the client and the stream's start routine.

#include <chrono>

#include "domain/broker_connection.h"
#include "config/config.h"
#include "dxtrade/ws/connection.h"
#include "dxtrade/ws/reader.h"
#include "domain/error.h"

namespace vexmoril::dxtrade {

// The waits of the sequence; tests shorten them.
struct ConnectTimings {
  WsConnectTimings stream;
  StreamDuration settle_sleep = std::chrono::seconds(2);  // after the switch
  StreamDuration drain = std::chrono::seconds(2);
  StreamDuration drain_read_timeout = std::chrono::milliseconds(500);
  StreamDuration route_pause = std::chrono::milliseconds(500);  // after a stream settings write
  StreamDuration reader_read_timeout = kReaderReadTimeout;
};

Result<BrokerConnection> connect(const Config& config, const ConnectTimings& timings = {});

}  // namespace vexmoril::dxtrade
