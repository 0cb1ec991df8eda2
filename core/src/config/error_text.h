#pragma once
// The text of a configuration error: where it stands, an excerpt of the line
// with a caret under the place, and what was wrong. No part of it may show the
// broker's password, however the document is laid out or broken.

#include <cstddef>
#include <string>
#include <string_view>

namespace vexmoril {

// A place in a document: line and column from 1, the column counted in
// characters (code points), as the TOML reader counts them.
struct TextPlace {
  std::size_t line = 1;
  std::size_t column = 1;
};

enum class Excerpt {
  Shown,
  HoldsPassword,    // the document was read and the password stands on the line
  MayHoldPassword,  // a syntax error: the line cannot be ruled out
};

// "TOML parse error at line L, column C", the line with a caret under the
// place (on a long line only a window around the place, cut on character
// boundaries), then `message`. An excerpt other than Shown prints a note in
// place of the line.
std::string frame_error(std::string_view document, TextPlace where, std::string_view message,
                        Excerpt excerpt);

// Whether the value of `key` in the table `table` ("" for the root) is one an
// excerpt may show: a declared value that is no password. With an empty key,
// whether the table holds only such values.
using ShownValue = bool (*)(std::string_view table, std::string_view key);

// Whether the line of a syntax error at `where` may hold a part of a
// password. Only the text before the place is known to be TOML, so that is all
// that is trusted: it tells the table and the statement the place stands in,
// and the line is shown only when that is a value `shown_value` allows (so
// neither the broker's table, a positional or inline broker, nor a misspelt or
// undeclared key), no text follows an error before the value, and the line
// names neither a password nor the broker nor holds an escape that could
// spell them.
bool syntax_error_line_may_hold_password(std::string_view document, TextPlace where,
                                         ShownValue shown_value);

// The line `number` (from 1) of `document` without its line end; empty past
// the end.
std::string_view line_text(std::string_view document, std::size_t number);

// Whether a line's text names a password, in any letter case.
bool mentions_password(std::string_view line);

// The TOML reader's description of a syntax error without the document text it
// quotes (the character or number it saw, the digits it could not read, an
// escape it did not know), for a place that may hold the password.
std::string without_document_text(std::string_view description);

// `text` cut to `max_chars` characters on a character boundary, with "..."
// after it when something was cut.
std::string shortened(std::string_view text, std::size_t max_chars);

// The widest excerpt, the widest found value a message quotes, and the widest
// description of a syntax error (which may quote a key of any length).
inline constexpr std::size_t kExcerptChars = 200;
inline constexpr std::size_t kQuotedValueChars = 200;
inline constexpr std::size_t kDescriptionChars = 400;

}  // namespace vexmoril
