#pragma once
// The JSON value type that records hold, for headers that only name it.

#include <nlohmann/json_fwd.hpp>

namespace vexmoril {

// Object members in sorted key order (the order nlohmann::json holds them).
using JsonValue = nlohmann::json;

}  // namespace vexmoril
