#include "config/error_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace vexmoril {

namespace {

constexpr std::string_view kBroker = "broker";

// The line `number` (from 1) of `document` and where it starts; past the end,
// an empty line at the end. Nothing is copied: a document may be one line of
// many megabytes.
struct Line {
  std::string_view text;
  std::size_t offset = 0;
};

Line line_of(std::string_view document, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < number; ++n) {
    const std::size_t end = document.find('\n', start);
    if (end == std::string_view::npos) return {{}, document.size()};
    start = end + 1;
  }
  std::size_t end = document.find('\n', start);
  if (end == std::string_view::npos) end = document.size();
  std::string_view text = document.substr(start, end - start);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return {text, start};
}

// Bytes taken by the first `chars` characters of `text` (all of it when shorter).
std::size_t bytes_of_chars(std::string_view text, std::size_t chars) {
  return truncate_chars(text, chars).size();
}

// `word` is in lower case.
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (lower_ascii(text[at]) == word.front() && iequals_ascii(text.substr(at, word.size()), word)) {
      return true;
    }
  }
  return false;
}

// The line of the excerpt and the caret under it: a window of at most
// kExcerptChars characters around the column on a long line, marked with
// "..." where it was cut.
std::string excerpt_lines(std::string_view line, std::size_t column, std::string_view gutter,
                          std::size_t line_number) {
  const std::size_t caret = column - 1;  // characters before the place
  const std::size_t first = caret > kExcerptChars / 2 ? caret - kExcerptChars / 2 : 0;
  const std::size_t start = bytes_of_chars(line, first);
  const std::string_view window = truncate_chars(line.substr(start), kExcerptChars);
  const bool cut_before = start > 0;
  const bool cut_after = start + window.size() < line.size();

  // The caret lines up under the place's character; tabs stay tabs.
  std::string indent = cut_before ? "   " : "";
  std::size_t i = 0;
  for (std::size_t chars = first; chars < caret && i < window.size(); ++chars) {
    indent.push_back(window[i] == '\t' ? '\t' : ' ');
    i += bytes_of_chars(window.substr(i), 1);
  }
  return fmt::format("{} | {}{}{}\n{} | {}^\n", line_number, cut_before ? "..." : "", window,
                     cut_after ? "..." : "", gutter, indent);
}

// Reads the well-formed text before a syntax error far enough to tell which
// table and which statement the error stands in. It follows TOML's layout
// (headers, dotted and quoted keys, the four kinds of strings, nested arrays
// and inline tables, comments) without checking it: the TOML reader already
// found this text well formed.
class PlaceReader {
 public:
  enum class Phase { LineStart, Header, AfterHeader, Key, Value };
  struct Place {
    Phase phase;
    std::string table;  // the first part of the table's name; empty at the root
    std::string key;    // the statement's key, when it has one part
  };

  explicit PlaceReader(std::string_view text) : text_(text) {}

  // Where the text ends; none when the text is not what the reader expects.
  std::optional<Place> read() {
    std::string table;
    if (at("\xEF\xBB\xBF")) advance(3);  // a byte-order mark
    for (;;) {
      skip_blanks();
      if (!more()) return Place{Phase::LineStart, table, {}};
      const char c = peek();
      if (c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        skip_comment();
      } else if (c == '[') {
        ++pos_;
        const bool array_of_tables = peek() == '[';
        if (array_of_tables) ++pos_;
        const Key name = read_key();
        if (!more()) return Place{Phase::Header, table, {}};
        if (peek() != ']') return std::nullopt;
        ++pos_;
        if (array_of_tables) {
          if (!more()) return Place{Phase::Header, table, {}};
          if (peek() != ']') return std::nullopt;
          ++pos_;
        }
        table = name.parts == 1 ? name.first : std::string("\x80");  // a sub-table
        skip_blanks();
        if (peek() == '#') skip_comment();
        if (!more()) return Place{Phase::AfterHeader, table, {}};
      } else {
        const Key key = read_key();
        if (!more()) return Place{Phase::Key, table, {}};
        if (peek() != '=') return std::nullopt;
        ++pos_;
        if (!skip_value()) return Place{Phase::Value, table, key.parts == 1 ? key.first : ""};
      }
    }
  }

 private:
  bool more() const { return pos_ < text_.size(); }
  char peek() const { return more() ? text_[pos_] : '\0'; }
  bool at(std::string_view token) const { return more() && text_.substr(pos_).starts_with(token); }
  void advance(std::size_t n) { pos_ = std::min(pos_ + n, text_.size()); }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  void skip_comment() {
    while (more() && peek() != '\n') ++pos_;
  }

  struct Key {
    std::string first;  // decoded, as far as keep() keeps it
    int parts = 0;
  };

  // A dotted key, blanks allowed around the dots.
  Key read_key() {
    Key key;
    for (;;) {
      skip_blanks();
      std::string part = read_simple_key();
      if (key.parts++ == 0) key.first = std::move(part);
      skip_blanks();
      if (peek() != '.') return key;
      ++pos_;
    }
  }

  // Keeps no more of a key than telling the schema's names apart needs: a key
  // may be megabytes long.
  static void keep(std::string& key, std::string_view part) {
    if (key.size() <= kKeptKeyChars) key.append(part.substr(0, kKeptKeyChars + 1 - key.size()));
  }
  static constexpr std::size_t kKeptKeyChars = 32;

  std::string read_simple_key() {
    std::string key;
    if (peek() == '"') {
      ++pos_;
      while (more() && peek() != '"' && peek() != '\n') {
        if (peek() == '\\') {
          ++pos_;
          keep(key, read_escape());
        } else {
          keep(key, text_.substr(pos_++, 1));
        }
      }
      if (peek() == '"') ++pos_;
    } else if (peek() == '\'') {
      ++pos_;
      while (more() && peek() != '\'' && peek() != '\n') keep(key, text_.substr(pos_++, 1));
      if (peek() == '\'') ++pos_;
    } else {
      while (more()) {
        const char c = peek();
        const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!bare) break;
        keep(key, text_.substr(pos_++, 1));
      }
    }
    return key;
  }

  // The character an escape stands for, as far as telling the schema's names
  // apart needs: an ASCII character itself, anything else as a byte that no
  // key name of ours holds.
  std::string read_escape() {
    if (!more()) return {};
    const char kind = text_[pos_++];
    const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0) {
      switch (kind) {
        case 'b': return "\b";
        case 't': return "\t";
        case 'n': return "\n";
        case 'f': return "\f";
        case 'r': return "\r";
        default: return std::string(1, kind);
      }
    }
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < digits && more(); ++i) {
      const char c = text_[pos_++];
      const std::uint32_t digit = c >= '0' && c <= '9'   ? static_cast<std::uint32_t>(c - '0')
                                  : c >= 'a' && c <= 'f' ? static_cast<std::uint32_t>(c - 'a' + 10)
                                  : c >= 'A' && c <= 'F' ? static_cast<std::uint32_t>(c - 'A' + 10)
                                                         : 0;
      code = (code << 4) | digit;
    }
    return code < 0x80 ? std::string(1, static_cast<char>(code)) : std::string("\x80");
  }

  // From just after `=` to the line end that ends the statement; false when
  // the text ends first.
  bool skip_value() {
    int depth = 0;
    while (more()) {
      const char c = peek();
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      if (c == '#') {
        skip_comment();
        continue;
      }
      if (c == '\n' && depth == 0) {
        ++pos_;
        return true;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) --depth;
      ++pos_;
    }
    return false;
  }

  void skip_string() {
    const char quote = peek();
    const bool escapes = quote == '"';
    const std::string_view triple = escapes ? std::string_view("\"\"\"") : std::string_view("'''");
    if (at(triple)) {
      advance(3);
      while (more()) {
        if (escapes && peek() == '\\') {
          advance(2);
        } else if (at(triple)) {
          advance(3);
          // Up to two quotes right before the closing ones belong to the text.
          for (int i = 0; i < 2 && peek() == quote; ++i) ++pos_;
          return;
        } else {
          ++pos_;
        }
      }
      return;
    }
    ++pos_;
    while (more() && peek() != '\n') {
      if (escapes && peek() == '\\') {
        advance(2);
      } else if (peek() == quote) {
        ++pos_;
        return;
      } else {
        ++pos_;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string frame_error(std::string_view document, TextPlace where, std::string_view message,
                        Excerpt excerpt) {
  const std::size_t line_number = std::max<std::size_t>(where.line, 1);
  const std::size_t column = std::max<std::size_t>(where.column, 1);
  const std::string gutter(std::to_string(line_number).size(), ' ');

  std::string out = fmt::format("TOML parse error at line {}, column {}\n{} |\n", line_number,
                                column, gutter);
  switch (excerpt) {
    case Excerpt::Shown:
      out += excerpt_lines(line_of(document, line_number).text, column, gutter, line_number);
      break;
    case Excerpt::HoldsPassword:
      out += fmt::format("{} | (line not shown: it holds a password)\n", line_number);
      break;
    case Excerpt::MayHoldPassword:
      out += fmt::format("{} | (line not shown: it may hold a password)\n", line_number);
      break;
  }
  out += message;
  return out;
}

std::string_view line_text(std::string_view document, std::size_t number) {
  return line_of(document, number).text;
}

bool mentions_password(std::string_view line) { return contains_ignoring_case(line, "password"); }

bool syntax_error_line_may_hold_password(std::string_view document, TextPlace where,
                                         ShownValue shown_value) {
  const Line line = line_of(document, std::max<std::size_t>(where.line, 1));
  // An escape can spell any key name; the words themselves, wherever they
  // stand, may belong to a statement that the error broke.
  if (mentions_password(line.text) || line.text.find("\\u") != std::string_view::npos ||
      line.text.find("\\U") != std::string_view::npos) {
    return true;
  }
  const std::size_t column = std::max<std::size_t>(where.column, 1);
  const std::size_t within = bytes_of_chars(line.text, column - 1);
  const std::string_view rest = line.text.substr(within);
  if (contains_ignoring_case(rest, kBroker)) return true;

  using Reader = PlaceReader;
  const auto place = Reader(document.substr(0, line.offset + within)).read();
  if (!place) return true;
  // Whatever follows the error may be a text that a statement was to hold, or
  // a comment that holds one.
  const bool text_follows = rest.find_first_of("\"'") != std::string_view::npos;
  if (text_follows) return true;
  switch (place->phase) {
    case Reader::Phase::Header: return false;  // a header holds no value
    // A statement whose value is not yet reached is shown only in a table of
    // plain values.
    case Reader::Phase::AfterHeader:
    case Reader::Phase::LineStart:
    case Reader::Phase::Key:
      return place->table.empty() || !shown_value(place->table, {});
    case Reader::Phase::Value: return place->key.empty() || !shown_value(place->table, place->key);
  }
  return true;
}

std::string without_document_text(std::string_view description) {
  // "..., saw 'x'" and its forms name what the reader found.
  std::string_view rest = description.substr(0, description.find(", saw "));
  std::string out;
  while (!rest.empty()) {
    const std::size_t open = rest.find('\'');
    if (open == std::string_view::npos) {
      out += rest;
      break;
    }
    const std::string_view before = rest.substr(0, open);
    out += before;
    const std::size_t close = rest.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    // Quoted syntax follows "expected", "or", a comma or "after"; any other
    // quote holds document text.
    const bool names_syntax = before.ends_with("expected ") || before.ends_with("or ") ||
                              before.ends_with(", ") || before.ends_with("after ");
    out += names_syntax ? rest.substr(open, close - open + 1) : std::string_view("'...'");
    rest.remove_prefix(close + 1);
  }
  return out;
}

std::string shortened(std::string_view text, std::size_t max_chars) {
  const std::string_view kept = truncate_chars(text, max_chars);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "...";
}

}  // namespace vexmoril
