// The gateway's messages as the connection hands them on: the payload of one
// frame split into its fields and decoded, at the lowest and at the highest
// server version the client accepts (the layouts differ between them).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ibkr/tws/client.h"
#include "ibkr/tws/messages.h"
#include "ibkr/tws/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tws = vexmoril::ibkr::tws;
  // The connection drops a longer frame before anything decodes it.
  if (size > tws::kMaxMessageLength) return -1;
  const std::vector<std::string_view> fields =
      tws::split_fields(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)tws::decode_message(fields, tws::kMinServerVersion);
  (void)tws::decode_message(fields, tws::kMaxServerVersion);
  return 0;
}
