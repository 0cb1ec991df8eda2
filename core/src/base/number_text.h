#pragma once
// Numbers as text, the same way in every diagnostic line and rewritten file.

#include <string>

namespace vexmoril {

// Shortest decimal text that reads back as the same double; whole values keep ".0".
// Non-finite values print as NaN, inf and -inf.
std::string format_double(double value);

}  // namespace vexmoril
