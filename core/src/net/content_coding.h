#pragma once
// Undoing the content codings of a reply body (Content-Encoding).

#include <optional>
#include <string>
#include <string_view>

#include "domain/error.h"

namespace vexmoril::net {

// Decodes `body` in place when every coding that `content_encoding` lists is
// one we decode (gzip, x-gzip, deflate, br, zstd; identity changes nothing). A list
// with any other coding leaves the body as it came. Fails with an
// invalid-data error when the data does not decode.
std::optional<IoError> decode_content(std::string_view content_encoding, std::string& body);

}  // namespace vexmoril::net
