#pragma once
// Undoing the content codings of a reply body (Content-Encoding).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoril::net {

struct ContentDecodeError {
  enum class Kind {
    InvalidData,  // the data does not decode, or stops short
    TooLarge,     // the decoded data would be longer than the limit
  };
  Kind kind = Kind::InvalidData;
  std::string coding;  // "gzip", "deflate", "br" or "zstd": the coding that failed
  std::string detail;  // the decoder's own text (InvalidData)
};

// Decodes `body` in place when every coding that `content_encoding` lists is
// one we decode (gzip, x-gzip, deflate, br, zstd; identity changes nothing). A
// list with any other coding leaves the body as it came. The data is decoded
// in pieces, and no decoded text (the last one or one between two codings)
// grows beyond `limit` bytes: decoding stops there with TooLarge. On failure
// the body is left as it came.
std::optional<ContentDecodeError> decode_content(std::string_view content_encoding,
                                                 std::string& body, std::size_t limit);

}  // namespace vexmoril::net
