#pragma once
// UTF-8 text: whether it is well formed, encoding one code point, and cuts
// that never split a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace vexmoril {

// Well-formed UTF-8: no overlong forms, surrogates, code points beyond
// U+10FFFF or cut sequences.
bool is_valid_utf8(std::string_view text);

// The character that starts at text[pos]: its length in bytes, with its code
// point in `code`; 0, with `code` untouched, when no valid UTF-8 sequence
// starts there.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t code);

// The first `max_chars` characters of `text`; never cuts inside a UTF-8 sequence.
// Bytes that are not valid UTF-8 count as one character each.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace vexmoril
