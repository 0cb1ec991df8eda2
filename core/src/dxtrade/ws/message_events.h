#pragma once
// The bridge from stream messages to broker events.

#include <vector>

#include "domain/account_state.h"
#include "dxtrade/ws/ws_message.h"
#include "domain/events.h"

namespace vexmoril::dxtrade {

// The events one message stands for, in order; `Other` gives none (and its
// "[ws] Unhandled message" debug line). Never fails.
std::vector<BrokerEvent> ws_message_to_events(WsMessage message);

// Converts the message and applies its events to `state` one after another.
void apply_ws_events(AccountState& state, WsMessage message);

Account account_from_wire(DxTradeAccount account);

// One PriceUpdate event per update, in order.
std::vector<BrokerEvent> price_updates_to_events(std::vector<PriceUpdate> updates);

}  // namespace vexmoril::dxtrade
