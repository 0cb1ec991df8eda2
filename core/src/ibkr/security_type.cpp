#include "ibkr/security_type.h"

#include "domain/debug.h"

namespace vexmoril::ibkr {
namespace {

struct SecurityTypeName {
  std::string_view code;
  std::string_view name;
};

constexpr SecurityTypeName kSecurityTypeNames[] = {
    {"STK", "Stock"},       {"OPT", "Option"},          {"FUT", "Future"},
    {"IND", "Index"},       {"FOP", "FuturesOption"},   {"CASH", "ForexPair"},
    {"BAG", "Spread"},      {"WAR", "Warrant"},         {"BOND", "Bond"},
    {"CMDTY", "Commodity"}, {"NEWS", "News"},           {"FUND", "MutualFund"},
    {"CRYPTO", "Crypto"},   {"CFD", "CFD"},
};

}  // namespace

std::string security_type_name(std::string_view code) {
  for (const auto& entry : kSecurityTypeNames) {
    if (entry.code == code) return std::string(entry.name);
  }
  return "Other(" + debug_repr(code) + ")";
}

}  // namespace vexmoril::ibkr
