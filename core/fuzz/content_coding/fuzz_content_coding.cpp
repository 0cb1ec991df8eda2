// The reply-body decoder as the HTTP agent runs it: the input is a
// Content-Encoding value, a NUL byte and the body. The limit on decoded text
// is small here, so that a bomb reaches it within a few pieces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/content_coding.h"

namespace {

constexpr std::size_t kLimit = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\0'), input.size());
  const std::string_view encoding = input.substr(0, split);
  const std::string original(input.substr(std::min(split + 1, input.size())));
  std::string body = original;
  const auto error = vexmoril::net::decode_content(encoding, body, kLimit);
  // A failure leaves the body as it came and names a coding; decoded text
  // never passes the limit.
  if (error && (body != original || error->coding.empty())) __builtin_trap();
  if (!error && body != original && body.size() > kLimit) __builtin_trap();
  return 0;
}
