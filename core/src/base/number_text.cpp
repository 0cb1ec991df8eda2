/*
 * Formats doubles as text: finite values through nlohmann::json's shortest round-trip form,
 * non-finite ones as fixed words.
 */
#include "base/number_text.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vexmoril {

std::string format_double(double value) {
  // Handled before the JSON dump, which would print null for these.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return nlohmann::json(value).dump();
}

}  // namespace vexmoril
