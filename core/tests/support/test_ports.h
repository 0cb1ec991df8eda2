#pragma once
// Loopback ports for tests of failed connections.

#include <cstdint>

namespace vexmoril::testing {

// A port of 127.0.0.1 with nothing listening on it: bound once, then released.
std::uint16_t closed_loopback_port();

}  // namespace vexmoril::testing
