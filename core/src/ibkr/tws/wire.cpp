/*
 * Handles both directions of the field layer of the TWS protocol. Outgoing, FieldWriter appends
 * NUL-terminated fields to one payload, remembers the first argument it cannot send, and frame()
 * either refuses with that problem or puts the big-endian length before the payload. Incoming,
 * split_fields cuts a payload into views, and FieldReader consumes them strictly in order. Each
 * typed read maps the gateway's empty or sentinel spellings to zero or unset, and throws
 * FieldError on a missing or malformed field. unescape_text turns received text into valid UTF-8.
 */
#include "ibkr/tws/wire.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"

namespace vexmoril::ibkr::tws {

// Most significant byte first; for example 300 becomes the bytes 00 00 01 2C.
std::string encode_length(std::uint32_t length) {
  std::string out(4, '\0');
  out[0] = static_cast<char>((length >> 24) & 0xFF);
  out[1] = static_cast<char>((length >> 16) & 0xFF);
  out[2] = static_cast<char>((length >> 8) & 0xFF);
  out[3] = static_cast<char>(length & 0xFF);
  return out;
}

std::uint32_t decode_length(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// A payload with no NUL gives no fields, and "a\0\0b" gives "a" and "", because the trailing "b"
// is not NUL-terminated.
std::vector<std::string_view> split_fields(std::string_view payload) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = payload.find('\0', start);
    if (nul == std::string_view::npos) break;
    fields.push_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return fields;
}

std::string format_decimal(double value) {
  // The buffer is large because fixed notation without a precision writes every integer digit, and
  // DBL_MAX alone has 309 of them.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  std::string out(buffer, end);
  // Negative zero formats as "-0" and is sent as "0".
  if (out == "-0") out = "0";
  return out;
}

std::string format_price(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

namespace {

bool acceptable_char(unsigned char c) {
  return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

FieldWriter& FieldWriter::text(std::string_view value) {
  for (unsigned char c : value) {
    // Only the first problem is kept, but the text is still appended, and frame() later refuses
    // the whole message.
    if (!acceptable_char(c) && !problem_) {
      problem_ = fmt::format("invalid character in request text {:?}: only printable ASCII is accepted",
                             std::string(value));
    }
  }
  payload_.append(value);
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) { return text(std::to_string(value)); }

FieldWriter& FieldWriter::price(double value) {
  // A non-finite value is recorded as a problem and still written as text, so frame() refuses the
  // message.
  if (!std::isfinite(value) && !problem_) problem_ = fmt::format("invalid number {} in request", value);
  return text(format_price(value));
}

FieldWriter& FieldWriter::optional_price(const std::optional<double>& value) {
  return value ? price(*value) : empty();
}

FieldWriter& FieldWriter::decimal(double value) {
  if (!std::isfinite(value) && !problem_) problem_ = fmt::format("invalid quantity {} in request", value);
  return text(format_decimal(value));
}

TwsResult<std::string> FieldWriter::frame() const {
  if (problem_) return std::unexpected(Error{ErrorKind::Refused, 579, *problem_});
  // The length counts only the payload, not the 4-byte prefix itself.
  return encode_length(static_cast<std::uint32_t>(payload_.size())) + payload_;
}

void FieldReader::skip(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) take();
}

std::string_view FieldReader::take() {
  // Reading past the last field throws rather than returning empty, so a short message never reads
  // as zeros.
  if (next_ >= fields_.size()) {
    throw FieldError(fmt::format("message ends after {} fields", fields_.size()));
  }
  return fields_[next_++];
}

std::string_view FieldReader::raw() { return take(); }

std::string FieldReader::text() { return unescape_text(take()); }

namespace {

template <class Int>
bool parse_int(std::string_view text, Int& out) {
  // The leading '+' is stripped because from_chars rejects it; a lone "+" becomes empty and fails
  // the final check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parse_double(std::string_view text, double& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Magnitudes beyond double range become infinity with the text's sign, so "1e400" reads as
  // +infinity rather than as an error.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: the gateway's huge sentinels and overflows.
    out = text.front() == '-' ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
    return true;
  }
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::int64_t FieldReader::int64() {
  // The index is captured before take() advances it, so error messages name the 1-based position
  // of the bad field.
  std::size_t index = next_;
  std::string_view field = take();
  if (field.empty()) return 0;
  std::int64_t value = 0;
  if (!parse_int(field, value)) {
    throw FieldError(fmt::format("field {} is not an integer: {:?}", index + 1, std::string(field)));
  }
  return value;
}

std::int32_t FieldReader::int32() {
  std::size_t index = next_;
  std::int64_t value = int64();
  // The field is parsed as 64-bit first, so "3000000000" is reported as out of range rather than
  // as not an integer.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw FieldError(fmt::format("field {} is out of range: {}", index + 1, value));
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> FieldReader::optional_int32() {
  std::size_t index = next_;
  std::string_view field = take();
  if (field.empty()) return std::nullopt;
  std::int64_t value = 0;
  if (!parse_int(field, value)) {
    throw FieldError(fmt::format("field {} is not an integer: {:?}", index + 1, std::string(field)));
  }
  // 2147483647 and any larger value read as unset; values below the int32 minimum throw.
  if (value >= std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  if (value < std::numeric_limits<std::int32_t>::min()) {
    throw FieldError(fmt::format("field {} is out of range: {}", index + 1, value));
  }
  return static_cast<std::int32_t>(value);
}

double FieldReader::dbl() {
  std::size_t index = next_;
  std::string_view field = take();
  if (field.empty()) return 0.0;
  double value = 0.0;
  if (!parse_double(field, value)) {
    throw FieldError(fmt::format("field {} is not a number: {:?}", index + 1, std::string(field)));
  }
  return value;
}

std::optional<double> FieldReader::optional_dbl() {
  std::size_t index = next_;
  std::string_view field = take();
  if (field.empty()) return std::nullopt;
  double value = 0.0;
  if (!parse_double(field, value)) {
    throw FieldError(fmt::format("field {} is not a number: {:?}", index + 1, std::string(field)));
  }
  // DBL_MAX and the +infinity produced for overflowing text read as unset; negative infinity is
  // returned as a value.
  if (value >= std::numeric_limits<double>::max()) return std::nullopt;
  return value;
}

std::optional<double> FieldReader::optional_decimal() {
  std::size_t index = next_;
  std::string_view field = take();
  std::string cleaned;
  cleaned.reserve(field.size());
  // Thousands separators are dropped, so "1,234.5" reads as 1234.5; the two integer maxima are
  // matched as text before parsing.
  for (char c : field) {
    if (c != ',') cleaned.push_back(c);
  }
  if (cleaned.empty() || cleaned == "2147483647" || cleaned == "9223372036854775807") return std::nullopt;
  double value = 0.0;
  if (!parse_double(cleaned, value)) {
    throw FieldError(fmt::format("field {} is not a decimal: {:?}", index + 1, std::string(field)));
  }
  if (value >= std::numeric_limits<double>::max()) return std::nullopt;
  return value;
}

bool FieldReader::boolean() {
  std::size_t index = next_;
  std::string_view field = take();
  // An empty field is false; any other integer is true if non-zero, so "2" reads as true.
  if (field.empty()) return false;
  std::int64_t value = 0;
  if (!parse_int(field, value)) {
    throw FieldError(fmt::format("field {} is not a flag: {:?}", index + 1, std::string(field)));
  }
  return value != 0;
}

namespace {

// Reads exactly four hex digits of either case starting at `at`; it returns nullopt when fewer
// than four remain or any of them is not hex.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

}  // namespace

std::string unescape_text(std::string_view text) {
  std::string bytes;
  // When the text is not valid UTF-8, every byte is taken as a Latin-1 code point, so byte 0xE9
  // becomes the two-byte UTF-8 form of U+00E9.
  if (!is_valid_utf8(text)) {
    for (unsigned char c : text) append_utf8(bytes, c);
  } else {
    bytes.assign(text);
  }
  if (bytes.find("\\u") == std::string::npos) return bytes;

  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\\' && i + 1 < bytes.size() && bytes[i + 1] == 'u') {
      if (auto code = hex4(bytes, i + 2)) {
        std::size_t consumed = 6;
        std::uint32_t value = *code;
        if (value >= 0xD800 && value <= 0xDBFF) {
          auto low = (i + 7 < bytes.size() && bytes[i + 6] == '\\' && bytes[i + 7] == 'u')
                         ? hex4(bytes, i + 8)
                         : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
            consumed = 12;
          } else {
            value = 0xFFFD;
          }
        } else if (value >= 0xDC00 && value <= 0xDFFF) {
          value = 0xFFFD;
        }
        append_utf8(out, value);
        i += consumed;
        continue;
      }
    }
    // A backslash that does not start a valid escape is copied through unchanged.
    out.push_back(bytes[i]);
    ++i;
  }
  return out;
}

}  // namespace vexmoril::ibkr::tws
