#pragma once
// Protocol facts of WebSocket frames that the client's reader and writer share.

#include <cstdint>

namespace vexmoril::net::ws_wire {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The close codes the client sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseBadPayload = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

}  // namespace vexmoril::net::ws_wire
