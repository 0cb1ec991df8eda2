#pragma once
// The pieces of the connect sequence that need no gateway: the address and
// client id it uses, and the hint appended to a failed connect's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoril::ibkr {

inline constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";
inline constexpr std::int32_t kDefaultClientId = 2001;

// The configured gateway address as it stands (also when empty), else the default.
std::string gateway_address(const std::optional<std::string>& configured);

// How many connects this process has begun so far (the offset the next one gets).
std::uint32_t connects_begun();

// Advances the process-wide connect counter and returns the configured base
// (2001 when none) plus the counter's previous value, wrapping at 32 bits.
std::int32_t take_client_id(std::optional<std::int32_t> configured);

// The appendix that explains a failed connect, chosen by the first of the
// known error phrases found in the client's text; empty when none is found.
std::string_view connect_failure_hint(std::string_view error_text);

}  // namespace vexmoril::ibkr
