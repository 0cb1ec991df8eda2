/*
 * Implements the ASCII-only comparison, lowering and trimming, using byte comparisons that never
 * consult the C locale.
 */
#include "base/ascii.h"

namespace vexmoril {

namespace {
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Texts of different lengths are unequal without scanning.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// Returns a view into the caller's text, which must outlive it. Text that is all blanks gives an
// empty view.
std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace vexmoril
