#pragma once
// The ASCII-only case and blank rules of protocol text (header names, cookie
// pairs, tags), which never depend on the C locale.

#include <string>
#include <string_view>

namespace vexmoril {

// The ASCII letter in lower case; any other byte unchanged.
constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Equal when the texts differ at most in the letter case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);

// The text with ASCII letters in lower case; other bytes unchanged.
std::string to_lower_ascii(std::string_view text);

// The text without leading and trailing ASCII white space (blank, \t, \n, \v,
// \f, \r).
std::string_view trim_ascii_space(std::string_view text);

}  // namespace vexmoril
