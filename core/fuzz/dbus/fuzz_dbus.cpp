// What the session bus sends once the connection is authenticated: messages
// one after another, each framed by its own fixed header. Every message that
// reads must write back and read again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/dbus_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dbus = vexmoril::dbus;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (input.size() >= 16) {
    auto whole = dbus::message_size(input.substr(0, 16));
    if (!whole || *whole > input.size()) break;
    auto message = dbus::decode(input.substr(0, *whole));
    input.remove_prefix(*whole);
    if (!message) continue;
    auto written = dbus::encode(*message);
    if (!written) std::abort();
    auto again = dbus::decode(*written);
    if (!again) std::abort();
    auto rewritten = dbus::encode(*again);
    if (!rewritten || *rewritten != *written) std::abort();
  }
  return 0;
}
