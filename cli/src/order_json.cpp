/*
 * Turns an order into ordered JSON whose members keep the sequence in which they are set here, and
 * offers a pretty text form of it. Each optional field goes through value_or_null, so an absent
 * field still appears as null instead of being left out, and the dump of a run has the same keys
 * for every order. Legs are converted one by one with the same rule, and the text form catches the
 * library's exceptions so that one order that cannot be written never stops the dump.
 */
#include "order_json.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace vexmoril::cli {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json value_or_null(const std::optional<T>& value) {
  // Any other optional converts its contained value through the JSON library's own conversion; an
  // absent one becomes null.
  return value ? Json(*value) : Json(nullptr);
}

// For optional<double> this non-template overload wins over the template, so NaN or infinity
// becomes null as well as an absent value.
Json value_or_null(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

Json leg_to_json(const OrderLeg& leg) {
  Json json = Json::object();
  json["instrument"] = value_or_null(leg.instrument);
  json["positionEffect"] = value_or_null(leg.positionEffect);
  json["price"] = value_or_null(leg.price);
  json["legRatio"] = value_or_null(leg.legRatio);
  json["quantity"] = value_or_null(leg.quantity);
  json["filledQuantity"] = value_or_null(leg.filledQuantity);
  json["remainingQuantity"] = value_or_null(leg.remainingQuantity);
  json["averagePrice"] = value_or_null(leg.averagePrice);
  return json;
}

}  // namespace

Json order_to_json(const Order& order) {
  // Absent legs stay null, while a present but empty list becomes [], so the two cases remain
  // distinguishable in the dump.
  Json legs = nullptr;
  if (order.legs) {
    legs = Json::array();
    for (const OrderLeg& leg : *order.legs) legs.push_back(leg_to_json(leg));
  }

  // instruments and the epoch times stay out of the dump.
  Json json = Json::object();
  json["account"] = value_or_null(order.account);
  json["orderId"] = value_or_null(order.orderId);
  json["orderCode"] = value_or_null(order.orderCode);
  json["version"] = value_or_null(order.version);
  json["clientOrderId"] = value_or_null(order.clientOrderId);
  json["actionCode"] = value_or_null(order.actionCode);
  json["legCount"] = value_or_null(order.legCount);
  json["type"] = value_or_null(order.type);
  json["instrument"] = value_or_null(order.instrument);
  json["status"] = value_or_null(order.status);
  json["finalStatus"] = value_or_null(order.finalStatus);
  json["side"] = value_or_null(order.side);
  json["tif"] = value_or_null(order.tif);
  json["legs"] = std::move(legs);
  json["issueTime"] = value_or_null(order.issueTime);
  json["transactionTime"] = value_or_null(order.transactionTime);
  json["orderChainId"] = value_or_null(order.orderChainId);
  json["quantity"] = value_or_null(order.quantity);
  json["limitPrice"] = value_or_null(order.limitPrice);
  json["averagePrice"] = value_or_null(order.averagePrice);
  json["filledQuantity"] = value_or_null(order.filledQuantity);
  json["remainingQuantity"] = value_or_null(order.remainingQuantity);
  json["timeInForce"] = value_or_null(order.timeInForce);
  return json;
}

std::string order_json_text(const Order& order) {
  try {
    // dump throws a JSON exception on a string that is not valid UTF-8; the caller then prints an
    // empty line for this order.
    return order_to_json(order).dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::string();
  }
}

}  // namespace vexmoril::cli
