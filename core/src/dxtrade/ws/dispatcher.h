#pragma once
// Decides by an envelope's type text what its body is, reads the body into the
// records of that type and returns one WsMessage.

#include "dxtrade/ws/wire_records.h"
#include "dxtrade/ws/ws_message.h"

namespace vexmoril::dxtrade {

// Never fails: an unknown type, or a known one whose body cannot be used,
// gives `Other` with the type text and the body as received. The envelope may
// borrow from a parsed document; the result owns everything it holds.
WsMessage dispatch_ws_message(WsEnvelope envelope);

}  // namespace vexmoril::dxtrade
