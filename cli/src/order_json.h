#pragma once
// The JSON form in which the probe dumps an order: members in the record's
// declared order, absent values and non-finite numbers as null.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/records.h"

namespace vexmoril::cli {

nlohmann::ordered_json order_to_json(const Order& order);

// The pretty form (two-blank indent), or an empty text when the order cannot be
// written as JSON (a text that is not valid UTF-8).
std::string order_json_text(const Order& order);

}  // namespace vexmoril::cli
