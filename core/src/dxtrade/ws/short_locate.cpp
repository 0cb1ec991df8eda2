/*
 * Maps the two short-locate wire shapes onto ShortLocateRequest. Status texts are looked up by
 * exact match in two fixed tables, one per shape, and any unmatched text gives Pending.
 * Epoch-millisecond fields become UTC text through format_epoch_millis. The caller's `now` text
 * stands in only where a record has no creation time.
 */
#include "dxtrade/ws/short_locate.h"

#include <array>
#include <utility>

namespace vexmoril::dxtrade {

namespace {

using StatusRow = std::pair<std::string_view, ShortLocateStatus>;

// Exact, case-sensitive texts; the first equal one decides. No state gives Declined.
constexpr std::array<StatusRow, 6> kOrderStates{{
    {"PRICE_INQUIRED", ShortLocateStatus::Pending},
    {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
    {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
    {"LOCATE_FILLED", ShortLocateStatus::Accepted},
    {"REJECTED", ShortLocateStatus::Failed},
    {"EXPIRED", ShortLocateStatus::Expired},
}};

// Several texts map to each status. Matching is exact, so "REJECTED_BY_USER" is Declined while
// "REJECTED" is Failed.
constexpr std::array<StatusRow, 16> kUpdateStatuses{{
    {"PENDING", ShortLocateStatus::Pending},
    {"SUBMITTED", ShortLocateStatus::Pending},
    {"PROCESSING", ShortLocateStatus::Pending},
    {"QUOTED", ShortLocateStatus::Quoted},
    {"OFFER", ShortLocateStatus::Quoted},
    {"AVAILABLE", ShortLocateStatus::Quoted},
    {"ACCEPTED", ShortLocateStatus::Accepted},
    {"FILLED", ShortLocateStatus::Accepted},
    {"CONFIRMED", ShortLocateStatus::Accepted},
    {"DECLINED", ShortLocateStatus::Declined},
    {"REJECTED_BY_USER", ShortLocateStatus::Declined},
    {"EXPIRED", ShortLocateStatus::Expired},
    {"TIMEOUT", ShortLocateStatus::Expired},
    {"FAILED", ShortLocateStatus::Failed},
    {"REJECTED", ShortLocateStatus::Failed},
    {"ERROR", ShortLocateStatus::Failed},
}};

// A linear scan is enough for tables of 6 and 16 rows. An empty or unknown text falls through to
// Pending, and so does a wrong-case text: "declined" gives Pending, not Declined.
template <std::size_t N>
ShortLocateStatus look_up(const std::array<StatusRow, N>& table, std::string_view text) {
  for (const auto& [known, status] : table) {
    if (known == text) return status;
  }
  return ShortLocateStatus::Pending;
}

// The time text of a stored epoch-millisecond value; empty when out of range.
std::string time_text(std::int64_t millis) { return format_epoch_millis(millis); }

}  // namespace

ShortLocateStatus short_locate_order_status(std::string_view state) {
  return look_up(kOrderStates, state);
}

ShortLocateStatus short_locate_update_status(std::string_view status) {
  return look_up(kUpdateStatuses, status);
}

ShortLocateRequest short_locate_from_order(const ShortLocateOrderWire& order,
                                           const std::string& now) {
  ShortLocateRequest request;
  // orderId is written as its decimal text.
  request.id = std::to_string(order.orderId);
  request.symbol = order.symbol;
  request.destination = order.provider;
  // A createdTime of zero or below falls back to `now`. A positive value outside the calendar
  // range gives an empty text, not `now`.
  request.created_at = order.createdTime > 0 ? time_text(order.createdTime) : now;
  // Without a positive offered quantity, expires_at is not touched and keeps its default.
  if (order.offerQuantity > 0) {
    // expiresIn is an absolute epoch-millisecond time despite its name.
    request.expires_at = order.expiresIn > 0 ? time_text(order.expiresIn) : std::string();
  }
  request.quantity = order.offerQuantity;
  request.rate = order.offerPrice;
  request.total_cost = order.totalPrice;
  request.requested_quantity = order.requestedQuantity;
  request.status = short_locate_order_status(order.state);
  return request;
}

std::optional<ShortLocateRequest> short_locate_from_update(ShortLocateUpdateBody update,
                                                           const std::string& now) {
  // `id` wins over `requestId`; requestId is used only when id is absent. If both are absent, the
  // update is dropped.
  std::optional<std::string> id = update.id ? std::move(update.id) : std::move(update.requestId);
  if (!id) return std::nullopt;

  ShortLocateRequest request;
  request.id = std::move(*id);
  request.symbol = std::move(update.symbol).value_or(std::string());
  request.destination = std::move(update.destination).value_or(std::string());
  // Uses requestedQuantity if present, else quantity, else 0.
  request.requested_quantity = update.requestedQuantity.value_or(update.quantity.value_or(0));
  request.status =
      update.status ? short_locate_update_status(*update.status) : ShortLocateStatus::Pending;

  // Presence alone counts as an offer, so an explicit rate of 0 still fills in the offer figures.
  const bool has_offer = update.availableQuantity || update.rate || update.ratePerShare;
  if (has_offer) {
    // ratePerShare wins over rate. Example: rate 0.05, no availableQuantity and a requested
    // quantity of 200 give quantity 200 and, without totalCost, a total cost of 10.0.
    request.rate = update.ratePerShare.value_or(update.rate.value_or(0.0));
    request.quantity = update.availableQuantity.value_or(request.requested_quantity);
    request.total_cost =
        update.totalCost.value_or(static_cast<double>(request.quantity) * request.rate);
    // An expiresAt text is kept as received. Otherwise expirationTime is formatted, and if neither
    // is present the field is explicitly empty.
    if (update.expiresAt) {
      request.expires_at = std::move(update.expiresAt);
    } else if (update.expirationTime) {
      request.expires_at = time_text(*update.expirationTime);
    } else {
      request.expires_at = std::string();
    }
  }
  // Without an offer the figures stay zero: the update replaces a stored
  // request of the same id whole, so an earlier offer's figures do not linger
  // next to a status that no longer carries them.

  request.created_at = update.createdTime ? time_text(*update.createdTime) : now;
  return request;
}

}  // namespace vexmoril::dxtrade
