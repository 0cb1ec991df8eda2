#pragma once
// Connecting to TWS or IB Gateway: the managed accounts, the live-account
// guard, the initial snapshot and the subscriptions the event stream uses.

#include "domain/broker_connection.h"
#include "config/config.h"
#include "ibkr/ibkr_broker.h"

namespace vexmoril::ibkr {

// Blocks until the gateway has answered every request of the sequence, or
// a request has waited the client's answer wait (Timings::answer_wait) in vain.
Result<BrokerConnection> connect(const Config& config);

// The same with other waits for the broker and its threads (tests).
Result<BrokerConnection> connect(const Config& config, const Timings& timings);

}  // namespace vexmoril::ibkr
