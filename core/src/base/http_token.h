#pragma once
// The HTTP rules for what may stand in a header: names are tokens, values
// carry no line break.

#include <string_view>

namespace vexmoril {

// An HTTP token (RFC 9110), as header names must be: not empty, only letters,
// digits and !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view text);

// Whether a header value may go on the wire as it is: no line break and no
// other control character but tab, which would let it end the header early.
// Bytes of UTF-8 sequences are allowed.
bool is_safe_header_value(std::string_view value);

}  // namespace vexmoril
