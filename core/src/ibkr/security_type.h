#pragma once
// The names by which the back end shows a contract's security type.

#include <string>
#include <string_view>

namespace vexmoril::ibkr {

// "Stock" for STK and so on; an unknown code (the empty one included) gives
// Other("CODE") with the code quoted and escaped.
std::string security_type_name(std::string_view code);

}  // namespace vexmoril::ibkr
