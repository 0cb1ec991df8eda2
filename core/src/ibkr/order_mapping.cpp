/*
 * Translates TWS order-status, order-type and time-in-force texts into the broker-neutral
 * vocabulary. Each uses its own fixed table, searched exactly and in order. The three differ in
 * what an unlisted text gives: a status is upper-cased, an order type passes through unchanged,
 * and a time in force becomes DAY.
 */
#include "ibkr/order_mapping.h"

#include "ibkr/text_table.h"
#include "ibkr/upper_case.h"

namespace vexmoril::ibkr {
namespace {

// Compared exactly and in this order; the first match decides.
constexpr TextMapping kOrderStatuses[] = {
    {"ApiPending", "PENDING"},     {"PendingSubmit", "PENDING"}, {"PreSubmitted", "PENDING"},
    {"Submitted", "WORKING"},      {"Filled", "FILLED"},         {"Cancelled", "CANCELLED"},
    {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"},
};

constexpr TextMapping kOrderTypes[] = {
    {"MKT", "MARKET"},
    {"LMT", "LIMIT"},
    {"STP", "STOP"},
    {"STP LMT", "STOP_LIMIT"},
};

constexpr TextMapping kTimesInForce[] = {
    {"GTC", "GTC"},
    {"IOC", "IOC"},
    {"GTD", "GTD"},
};

}  // namespace

std::string order_status_from_ib(std::string_view status) {
  if (const auto mapped = look_up(kOrderStatuses, status)) return std::string(*mapped);
  // An unlisted status such as "PendingCancel" comes back as "PENDINGCANCEL"; matching above is
  // case-sensitive, so "submitted" also lands here and gives "SUBMITTED".
  return to_upper_unicode(status);
}

std::string order_type_from_ib(std::string_view order_type) {
  // A lowercase "lmt" is not in the table and so is returned as "lmt".
  return std::string(look_up(kOrderTypes, order_type).value_or(order_type));
}

std::string time_in_force_from_ib(std::string_view time_in_force) {
  return std::string(look_up(kTimesInForce, time_in_force).value_or("DAY"));
}

}  // namespace vexmoril::ibkr
