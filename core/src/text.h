#pragma once
// Small text helpers shared by every layer: UTF-8 checks and character-safe cuts.

#include <string>
#include <string_view>

namespace vexmoril {

bool is_valid_utf8(std::string_view text);

// The first `max_chars` characters of `text`; never cuts inside a UTF-8 sequence.
// Bytes that are not valid UTF-8 count as one character each.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// Shortest decimal text that reads back as the same double; whole values keep ".0".
// Non-finite values print as NaN, inf and -inf.
std::string format_double(double value);

}  // namespace vexmoril
