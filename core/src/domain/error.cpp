/*
 * Builds the readable message of a BrokerError by visiting whichever alternative it holds and
 * prefixing that alternative's text with its category. It also lets fmt print a BrokerError
 * directly as that message.
 */
#include "domain/error.h"

#include <fmt/format.h>

#include "domain/debug.h"

namespace vexmoril {

namespace {
// Merges the lambdas into one visitor, so overload resolution picks the lambda matching the held
// alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string BrokerError::message() const {
  return std::visit(
      Overloaded{
          [](const Config& e) { return fmt::format("config error: {}", e.text); },
          [](const Login& e) { return fmt::format("login failed: {}", e.text); },
          [](const Http& e) { return fmt::format("HTTP error: {}", e.text); },
          [](const WebSocket& e) { return fmt::format("WebSocket error: {}", e.text); },
          [](const Json& e) { return fmt::format("JSON error: {}", e.error.message); },
          [](const Io& e) { return fmt::format("IO error: {}", e.error.message); },
          [](const LiveAccountGuard& e) {
            // paper_money is printed in its debug form, so the message shows exactly what the
            // account reported.
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). "
                "Set allow_live = true to trade on live accounts.",
                e.account, debug_repr(e.paper_money));
          },
      },
      value_);
}

}  // namespace vexmoril

fmt::format_context::iterator fmt::formatter<vexmoril::BrokerError>::format(
    const vexmoril::BrokerError& e, format_context& ctx) const {
  // Formats the message through the string formatter, so width and fill in the format spec apply
  // to the whole message.
  return fmt::formatter<std::string>::format(e.message(), ctx);
}
