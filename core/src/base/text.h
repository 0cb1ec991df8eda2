#pragma once
// Small text helpers shared by every layer: UTF-8 checks, character-safe cuts
// and the ASCII-only case and blank rules of protocol text (header names,
// cookie pairs, tags), which never depend on the C locale.

#include <string>
#include <string_view>

namespace vexmoril {

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t code);

// The first `max_chars` characters of `text`; never cuts inside a UTF-8 sequence.
// Bytes that are not valid UTF-8 count as one character each.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// Shortest decimal text that reads back as the same double; whole values keep ".0".
// Non-finite values print as NaN, inf and -inf.
std::string format_double(double value);

// The ASCII letter in lower case; any other byte unchanged.
constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Equal when the texts differ at most in the letter case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);

// The text with ASCII letters in lower case; other bytes unchanged.
std::string to_lower_ascii(std::string_view text);

// An HTTP token (RFC 9110), as header names must be: not empty, only letters,
// digits and !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view text);

// Whether a header value may go on the wire as it is: no line break and no
// other control character but tab, which would let it end the header early.
// Bytes of UTF-8 sequences are allowed.
bool is_safe_header_value(std::string_view value);

// The text without leading and trailing ASCII white space (blank, \t, \n, \v,
// \f, \r).
std::string_view trim_ascii_space(std::string_view text);

}  // namespace vexmoril
