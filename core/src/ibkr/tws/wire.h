#pragma once
// Field-level encoding of the TWS socket protocol: every message is a list of
// NUL-terminated text fields behind a 4-byte big-endian length. FieldWriter
// builds outgoing frames; FieldReader walks the fields of one incoming frame
// with typed reads that honour the gateway's "unset" spellings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/error.h"

namespace vexmoril::ibkr::tws {

// The 4-byte big-endian length prefix.
std::string encode_length(std::uint32_t length);
std::uint32_t decode_length(const unsigned char* bytes);

// The fields of one frame's payload. Every field ends with a NUL, so the text
// after the last NUL (normally empty) is not a field.
std::vector<std::string_view> split_fields(std::string_view payload);

// Plain decimal without exponent (quantities), shortest round-trip digits.
std::string format_decimal(double value);
// Shortest round-trip text for a double field (prices).
std::string format_price(double value);

class FieldWriter {
 public:
  FieldWriter& text(std::string_view value);
  FieldWriter& integer(std::int64_t value);
  FieldWriter& boolean(bool value) { return text(value ? "1" : "0"); }
  FieldWriter& empty() { return text(""); }
  FieldWriter& price(double value);
  FieldWriter& optional_price(const std::optional<double>& value);
  FieldWriter& decimal(double value);

  // The framed message (length prefix and payload), or Refused when a text
  // field held a character the gateway does not accept or a number was not
  // finite.
  TwsResult<std::string> frame() const;

 private:
  std::string payload_;
  std::optional<std::string> problem_;
};

// Thrown by FieldReader when a field is missing or not of its type; the
// message decoders catch it at their border and report the frame as malformed.
class FieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FieldReader {
 public:
  explicit FieldReader(std::span<const std::string_view> fields) : fields_(fields) {}

  bool at_end() const { return next_ >= fields_.size(); }
  std::size_t position() const { return next_; }
  void skip(std::size_t count = 1);

  // Texts with the gateway's \uXXXX escapes undone and Latin-1 turned into
  // UTF-8.
  std::string text();
  std::string_view raw();
  // "" reads as 0.
  std::int64_t int64();
  std::int32_t int32();
  // "" and 2147483647 read as unset.
  std::optional<std::int32_t> optional_int32();
  // "" reads as 0; "Infinity" is accepted.
  double dbl();
  // "" or any value >= DBL_MAX reads as unset.
  std::optional<double> optional_dbl();
  // Decimal sizes: ',' removed; "" and the sentinels read as unset.
  std::optional<double> optional_decimal();
  double decimal() { return optional_decimal().value_or(0.0); }
  // Non-zero integers are true, "" is false.
  bool boolean();

 private:
  std::string_view take();

  std::span<const std::string_view> fields_;
  std::size_t next_ = 0;
};

// Undoes the gateway's \uXXXX escapes and makes the result valid UTF-8
// (bytes that are not UTF-8 are read as Latin-1).
std::string unescape_text(std::string_view text);

}  // namespace vexmoril::ibkr::tws
