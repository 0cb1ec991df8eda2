#pragma once
// Request ids of the form "gwt-uid-{number}-{suffix}", drawn from random UUIDs.

#include <array>
#include <cstdint>
#include <string>

namespace vexmoril::dxtrade {

using Uuid = std::array<std::uint8_t, 16>;

// A version 4 UUID from the operating system's random source.
Uuid random_uuid();

// 1000 + (U mod 9000), U the 16 bytes read as one big-endian 128-bit integer.
int request_number(const Uuid& uuid);

// Lower-case 8-4-4-4-12 form.
std::string format_uuid(const Uuid& uuid);

}  // namespace vexmoril::dxtrade
