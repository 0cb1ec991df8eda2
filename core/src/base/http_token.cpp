/*
 * Checks the two header rules: a name is a non-empty run of letters, digits or the listed marks,
 * and a value holds no control byte except tab.
 */
#include "base/http_token.h"

#include <algorithm>

namespace vexmoril {

bool is_http_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

bool is_safe_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Cast to unsigned so UTF-8 bytes at 0x80 and above compare as large and pass, while CR (0x0d)
    // and LF (0x0a) fail.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace vexmoril
