/*
 * Supplies the gateway address and a fresh client id for each connect attempt, and maps the text
 * of a failed connect to an explanatory hint through an ordered phrase table.
 */
#include "ibkr/connect_text.h"

#include <atomic>

namespace vexmoril::ibkr {
namespace {

// Process-wide and never reset, so two connects that both use the default base get 2001 and then
// 2002.
std::atomic<std::uint32_t> client_id_counter{0};

constexpr std::string_view kRejectionHint =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
    "failed). Check that TWS is running and API connections are enabled.";
constexpr std::string_view kNotRunningHint =
    " \u2014 is TWS/Gateway running and accepting API connections?";

struct HintRule {
  std::string_view phrase;
  std::string_view hint;
};

// Searched in this order, case-sensitively; the first phrase found decides.
constexpr HintRule kHintRules[] = {
    {"fill whole buffer", kRejectionHint},
    {"connection reset", kRejectionHint},
    {"Connection refused", kNotRunningHint},
    {"No connection", kNotRunningHint},
};

}  // namespace

std::string gateway_address(const std::optional<std::string>& configured) {
  return configured.value_or(std::string(kDefaultGatewayAddress));
}

std::uint32_t connects_begun() { return client_id_counter.load(); }

std::int32_t take_client_id(std::optional<std::int32_t> configured) {
  const std::uint32_t offset = client_id_counter.fetch_add(1);
  // The base is converted to unsigned so the sum wraps instead of overflowing. For example, a
  // configured -1 with offset 1 comes back as 0.
  const auto base = static_cast<std::uint32_t>(configured.value_or(kDefaultClientId));
  return static_cast<std::int32_t>(base + offset);
}

std::string_view connect_failure_hint(std::string_view error_text) {
  // The order matters: a text containing both "connection reset" and "Connection refused" gets the
  // rejection hint.
  for (const HintRule& rule : kHintRules) {
    if (error_text.find(rule.phrase) != std::string_view::npos) return rule.hint;
  }
  return {};
}

}  // namespace vexmoril::ibkr
