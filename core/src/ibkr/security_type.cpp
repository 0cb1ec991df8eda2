/*
 * Maps a TWS security-type code such as STK or CASH to the name the back end shows, by exact
 * look-up in a fixed table; a code outside the table gives an Other(...) name built from
 * debug_repr of the code.
 */
#include "ibkr/security_type.h"

#include "domain/debug.h"
#include "ibkr/text_table.h"

namespace vexmoril::ibkr {
namespace {

constexpr TextMapping kSecurityTypeNames[] = {
    {"STK", "Stock"},       {"OPT", "Option"},          {"FUT", "Future"},
    {"IND", "Index"},       {"FOP", "FuturesOption"},   {"CASH", "ForexPair"},
    {"BAG", "Spread"},      {"WAR", "Warrant"},         {"BOND", "Bond"},
    {"CMDTY", "Commodity"}, {"NEWS", "News"},           {"FUND", "MutualFund"},
    {"CRYPTO", "Crypto"},   {"CFD", "CFD"},
};

}  // namespace

std::string security_type_name(std::string_view code) {
  if (const auto name = look_up(kSecurityTypeNames, code)) return std::string(*name);
  return "Other(" + debug_repr(code) + ")";
}

}  // namespace vexmoril::ibkr
