#include "dxtrade/request_id.h"

#include <random>

#include <fmt/format.h>

namespace vexmoril::dxtrade {

Uuid random_uuid() {
  // random_device draws from the operating system's source on the platforms we build for.
  std::random_device device;
  Uuid uuid{};
  for (std::size_t i = 0; i < uuid.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) uuid[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

int request_number(const Uuid& uuid) {
  // U mod 9000 by Horner's rule over the big-endian bytes.
  unsigned remainder = 0;
  for (const std::uint8_t byte : uuid) remainder = (remainder * 256 + byte) % 9000;
  return 1000 + static_cast<int>(remainder);
}

std::string format_uuid(const Uuid& u) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

}  // namespace vexmoril::dxtrade
