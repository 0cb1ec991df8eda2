/*
 * Reads JSON text with simdjson into Elements, converts Elements to nlohmann values or compact
 * held text, and turns each refusal into a message with a line and column. TextReader::parse tries
 * simdjson first. On a number error it retries with over-wide integers rewritten as floating
 * literals, and on a depth error it retries with a roomier parser. Any other refusal is replayed
 * through nlohmann's SAX parser, whose SyntaxProbe watches a CountingIterator to learn where the
 * text broke. The kind readers in detail fill their outputs from an Element and report failures on
 * a ReadContext: a message, an anchor, and a path of indices added innermost first.
 * TextReader::located walks that path back through the raw text with the scanning helpers to place
 * the failure. Readers and the scratch string for held values are kept per thread.
 */
#include "domain/json_fields.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/number_text.h"
#include "domain/detail/json_fields_impl.h"
#include "platform/per_thread.h"

namespace vexmoril::json {

namespace {
using simdjson::dom::element_type;

// How a type or value error describes the value it found.
std::string describe(Element v) {
  // Each kind maps to the words that ReadContext::message puts after "invalid type:" or "invalid
  // value:". Strings are shown inside quotes.
  switch (v.type()) {
    case element_type::STRING: return fmt::format("string \"{}\"", detail::string_of(v));
    case element_type::INT64: return fmt::format("integer `{}`", detail::int64_of(v));
    case element_type::UINT64: return fmt::format("integer `{}`", detail::uint64_of(v));
    case element_type::DOUBLE:
      return fmt::format("floating point `{}`", format_double(detail::double_of(v)));
    case element_type::BOOL: return fmt::format("boolean `{}`", detail::bool_of(v));
    case element_type::NULL_VALUE: return "null";
    case element_type::ARRAY: return "sequence";
    case element_type::OBJECT: return "map";
  }
  // Reached only if type() gives a value outside the enumerators listed above.
  return "value";
}

// --- Scanning text that is already known to be JSON (or a prefix of it) ----------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Sign, dot and exponent letters count too, so a literal such as -1.5e+3 is scanned as one run.
bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos;
}

// `pos` at the opening quote; one past the closing quote (or the end of the text).
std::size_t string_end(std::string_view text, std::size_t pos) {
  // A backslash skips the character after it, so an escaped quote as in "a\"b" does not end the
  // string. With no closing quote the result is the size of the text.
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// One past the end of the value that starts at `pos`.
std::size_t value_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  const char c = text[pos];
  if (c == '"') return string_end(text, pos);
  // Brackets of either kind share one depth counter, and strings are skipped whole so brackets
  // inside them never count. For `[1,[2]]` from offset 0, the depth goes 1, 2, 1, 0 and the result
  // is 7.
  if (c == '[' || c == '{') {
    std::size_t depth = 0;
    while (pos < text.size()) {
      const char d = text[pos];
      if (d == '"') {
        pos = string_end(text, pos);
        continue;
      }
      if (d == '[' || d == '{') ++depth;
      if (d == ']' || d == '}') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return text.size();
  }
  // true and null take four characters and false takes five. The letters are not checked, because
  // the text is already known to be JSON.
  if (c == 't' || c == 'n') return std::min(text.size(), pos + 4);
  if (c == 'f') return std::min(text.size(), pos + 5);
  while (pos < text.size() && is_number_char(text[pos])) ++pos;
  return pos;
}

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column (both from 1) of the character at `offset`; column 0 for an
// empty text.
LineColumn line_column(std::string_view text, std::size_t offset) {
  if (text.empty()) return {};
  offset = std::min(offset, text.size() - 1);
  LineColumn at;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = offset - line_start + 1;
  return at;
}

JsonError with_position(std::string message, std::string_view text, std::size_t offset) {
  const LineColumn at = line_column(text, offset);
  return JsonError{fmt::format("{} at line {} column {}", message, at.line, at.column)};
}

// Offset of the character a failure anchor points at, following the failure's
// path (outermost step first) from the root value.
std::size_t anchor_offset(std::string_view text, const std::vector<std::uint32_t>& reversed_path,
                          Anchor anchor) {
  // If the current value opens with '{', each step is a member ordinal; otherwise it is an array
  // index. For {"a":1,"b":[true,7]} the path 1 then 1 skips member "a", stops on key "b", crosses
  // ':' to '[', skips true and lands on 7.
  std::size_t pos = skip_blanks(text, 0);
  std::optional<std::size_t> key_last;
  for (auto step = reversed_path.rbegin(); step != reversed_path.rend(); ++step) {
    if (pos >= text.size()) break;
    const bool object = text[pos] == '{';
    pos = skip_blanks(text, pos + 1);
    // For a member, skip_member crosses the key and ':'; then it crosses the value and ',' for
    // both members and elements.
    const auto skip_member = [&] {
      if (object) {
        pos = skip_blanks(text, value_end(text, pos));
        pos = skip_blanks(text, pos + 1);  // ':'
      }
      pos = skip_blanks(text, value_end(text, pos));
      pos = skip_blanks(text, pos + 1);  // ','
    };
    for (std::uint32_t i = 0; i < *step && pos < text.size(); ++i) skip_member();
    // The key is reset at each step, so Anchor::Key refers only to the innermost step, and only
    // when that step is an object member.
    key_last.reset();
    if (object) {
      const std::size_t key_end = value_end(text, pos);
      key_last = key_end - 1;
      pos = skip_blanks(text, key_end);
      pos = skip_blanks(text, pos + 1);  // ':'
    }
  }
  // A path that runs off the text gives text.size(), which line_column clamps to the last
  // character.
  if (pos >= text.size()) return text.size();
  switch (anchor) {
    case Anchor::ValueStart: return pos;
    case Anchor::Key: return key_last.value_or(pos);
    case Anchor::End: return value_end(text, pos) - 1;
    case Anchor::Value: break;
  }
  // Anchor::Value points at the opening bracket of a container but at the last character of a
  // scalar, such as a string's closing quote.
  if (text[pos] == '[' || text[pos] == '{') return pos;
  return value_end(text, pos) - 1;
}

// Integer literals beyond 64 bits are floating values for our rules, but
// simdjson rejects them; writing them with ".0" gives the same double.
bool widen_big_integers(std::string_view text, std::string& out) {
  // For example, 18446744073709551616 overflows uint64 and is written as 18446744073709551616.0.
  // -9223372036854775808 fits int64 and stays as it is.
  bool changed = false;
  out.clear();
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are copied whole, so digits inside them are never touched.
    if (c == '"') {
      const std::size_t end = string_end(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + (c == '-' ? 1 : 0);
    const std::size_t digits = j;
    while (j < text.size() && is_digit(text[j])) ++j;
    std::size_t end = j;
    while (end < text.size() && is_number_char(text[end])) ++end;
    out.append(text.substr(i, end - i));
    // end == j means no fraction or exponent follows the digits. j > digits requires at least one
    // digit, so a lone '-' is copied unchanged.
    if (end == j && j > digits) {
      const char* first = text.data() + i;
      const char* last = text.data() + j;
      bool fits = false;
      if (c == '-') {
        std::int64_t value = 0;
        const auto r = std::from_chars(first, last, value);
        fits = r.ec == std::errc{} && r.ptr == last;
      } else {
        std::uint64_t value = 0;
        const auto r = std::from_chars(first, last, value);
        fits = r.ec == std::errc{} && r.ptr == last;
      }
      if (!fits) {
        out += ".0";
        changed = true;
      }
    }
    i = end;
  }
  return changed;
}

// Follows nlohmann's SAX parse of text that simdjson refused, to say what is
// wrong and where: the nesting limit, trailing characters or the syntax error.
class SyntaxProbe {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // cursor points at the pointer that CountingIterator moves forward, so a callback can see how
  // far the lexer has read.
  SyntaxProbe(const char* begin, const char* const* cursor) : begin_(begin), cursor_(cursor) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }
  bool start_object(std::size_t) { return open(); }
  // Keys change neither the depth nor the root state.
  bool key(string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  // Returning false stops sax_parse. The position and text are kept for syntax_error to report.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    failed_ = true;
    error_position_ = position;
    error_text_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t too_deep_offset() const { return too_deep_offset_; }
  bool failed() const { return failed_; }
  // True once the root value is complete and no container is open, so a later parse error means
  // extra characters follow the value.
  bool after_root() const { return root_done_ && depth_ == 0; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }

 private:
  bool scalar() {
    // A scalar at depth 0 is the whole root, as the 5 in `5 x`.
    if (depth_ == 0) root_done_ = true;
    return true;
  }
  bool open() {
    // Stops the parse at the first container deeper than kMaxJsonDepth. The cursor has just passed
    // that container's opening bracket, so subtracting one gives the bracket's offset.
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      too_deep_offset_ = static_cast<std::size_t>(*cursor_ - begin_) - 1;
      return false;
    }
    return true;
  }
  bool close() {
    if (--depth_ == 0) root_done_ = true;
    return true;
  }

  const char* begin_;
  const char* const* cursor_;
  std::size_t depth_ = 0;
  bool root_done_ = false;
  bool too_deep_ = false;
  std::size_t too_deep_offset_ = 0;
  bool failed_ = false;
  std::size_t error_position_ = 0;
  std::string error_text_;
};

// Reads characters for nlohmann's lexer and keeps, outside, how far it has read.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Only the begin iterator carries a cursor. The end iterator gets nullptr.
  CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (cursor_ != nullptr) *cursor_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Equality compares positions only, so an iterator with a cursor meets the end iterator that has
  // none.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** cursor_ = nullptr;
};

// nlohmann's message without its "[json.exception...] parse error at ...: " lead.
std::string plain_parse_message(std::string_view what) {
  if (what.starts_with("[")) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    const auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

JsonError syntax_error(std::string_view text, simdjson::error_code code) {
  const char* cursor = text.data();
  SyntaxProbe probe(text.data(), &cursor);
  const CountingIterator first(text.data(), &cursor);
  const CountingIterator last(text.data() + text.size(), nullptr);
  // nlohmann parses strictly by default, so characters after the root value also fail there;
  // after_root tells that case apart.
  try {
    nlohmann::json::sax_parse(first, last, &probe);
  } catch (const std::exception& e) {
    // An exception carries no usable offset, so the message is placed at the end of the text.
    return with_position(plain_parse_message(e.what()), text, text.size());
  }
  // The depth check comes first: when open() stops the parse, failed_ stays false.
  if (probe.too_deep()) return with_position("recursion limit exceeded", text, probe.too_deep_offset());
  if (probe.failed() && probe.after_root()) {
    const std::size_t root = skip_blanks(text, 0);
    return with_position("trailing characters", text, skip_blanks(text, value_end(text, root)));
  }
  if (probe.failed()) {
    const std::size_t position = probe.error_position();
    // nlohmann counts the characters it has read, so position - 1 is the offset of the character
    // that broke the syntax. For "[1,]" the position is 4, which gives offset 3, the ']'. A
    // position of 0 stays 0, and a position past the end is clamped.
    const std::size_t offset = position > text.size() ? text.size() : (position == 0 ? 0 : position - 1);
    return with_position(plain_parse_message(probe.error_text()), text, offset);
  }
  // nlohmann accepted what simdjson refused, so simdjson's own message for the code is reported,
  // at the end of the text.
  return with_position(simdjson::error_message(code), text, text.size());
}

// The starting buffer size. A parser is sized to the text instead when the text is larger.
constexpr std::size_t kInitialCapacity = 64 * 1024;
// The most room for writing held values that a thread keeps between values.
constexpr std::size_t kKeptRoom = 4 * 1024;
}  // namespace

// --- Values ---------------------------------------------------------------------------

Element null_element() {
  // Parsed once and never touched again, so every thread may read it. Never
  // destroyed: a stream thread may still read it while the process exits.
  static simdjson::dom::parser* const parser = new simdjson::dom::parser;
  // The lambda runs once. Failing to parse "null" aborts the process, since this function has no
  // way to return an error.
  static const Element null = [] {
    Element element;
    if (parser->parse("null", 4).get(element) != simdjson::SUCCESS) std::abort();
    return element;
  }();
  return null;
}

nlohmann::json JsonView::to_json() const { return to_json_value(element_); }

nlohmann::json to_json_value(Element v) {
  using Json = nlohmann::json;
  switch (v.type()) {
    case element_type::ARRAY: {
      const simdjson::dom::array items = detail::array_of(v);
      Json out(Json::value_t::array);
      auto& values = out.get_ref<Json::array_t&>();
      values.reserve(items.size());
      for (Element e : items) values.push_back(to_json_value(e));
      return out;
    }
    case element_type::OBJECT: {
      // Built in place: no null member first, then a second value moved over it.
      Json out(Json::value_t::object);
      auto& members = out.get_ref<Json::object_t&>();
      // insert_or_assign keeps the last value of a repeated key, the same rule CompactWriter
      // follows.
      for (auto member : detail::object_of(v)) {
        members.insert_or_assign(std::string(member.key), to_json_value(member.value));
      }
      return out;
    }
    case element_type::STRING: return Json(std::string(detail::string_of(v)));
    case element_type::INT64: return Json(detail::int64_of(v));
    case element_type::UINT64: return Json(detail::uint64_of(v));
    case element_type::DOUBLE: return Json(detail::double_of(v));
    case element_type::BOOL: return Json(detail::bool_of(v));
    case element_type::NULL_VALUE: break;
  }
  // The null case falls out of the switch to a default-constructed Json, which is null.
  return Json();
}

namespace {

// Writes a parsed value as the JSON writer would write its owned copy:
// compact, object keys sorted byte-wise, a repeated key with its last value,
// strings escaped as the writer escapes them (parsed text is valid UTF-8).
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  // Writes with no spaces anywhere. Arrays keep document order; only object members are reordered.
  void value(Element v) {
    switch (v.type()) {
      case element_type::ARRAY: {
        out_ += '[';
        bool first = true;
        for (Element e : detail::array_of(v)) {
          if (!first) out_ += ',';
          first = false;
          value(e);
        }
        out_ += ']';
        return;
      }
      case element_type::OBJECT: object(detail::object_of(v)); return;
      case element_type::STRING: string(detail::string_of(v)); return;
      case element_type::INT64: number(detail::int64_of(v)); return;
      case element_type::UINT64: number(detail::uint64_of(v)); return;
      case element_type::DOUBLE: out_ += format_double(detail::double_of(v)); return;
      case element_type::BOOL: out_ += detail::bool_of(v) ? "true" : "false"; return;
      case element_type::NULL_VALUE: out_ += "null"; return;
    }
  }

 private:
  struct Member {
    std::string_view key;
    Element value;
  };

  void object(simdjson::dom::object object) {
    // Objects are small; a long one sorts on the heap.
    constexpr std::size_t kOnStack = 16;
    Member on_stack[kOnStack];
    std::vector<Member> on_heap;
    Member* members = on_stack;
    std::size_t count = 0;
    // The size is exact below simdjson's saturation point, far above kOnStack.
    if (object.size() <= kOnStack) {
      // Up to kOnStack members are copied into the array without a heap allocation.
      for (auto member : object) members[count++] = {member.key, member.value};
    } else {
      for (auto member : object) on_heap.push_back({member.key, member.value});
      members = on_heap.data();
      count = on_heap.size();
    }
    bool sorted = true;
    // The check uses strict <, so a repeated key also sends the object to the sort. Stable order
    // keeps repeated keys in document order.
    for (std::size_t i = 1; i < count && sorted; ++i) sorted = members[i - 1].key < members[i].key;
    if (!sorted) {
      // Stable, so that of equal keys the last in the document stays last.
      std::stable_sort(members, members + count,
                       [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    out_ += '{';
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
      // In a run of equal keys only the last member is written. {"b":1,"a":2,"b":3} becomes
      // {"a":2,"b":3}.
      if (i + 1 < count && members[i].key == members[i + 1].key) continue;
      if (!first) out_ += ',';
      first = false;
      string(members[i].key);
      out_ += ':';
      value(members[i].value);
    }
    out_ += '}';
  }

  void string(std::string_view text) {
    out_ += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Bytes at or above 0x20, other than the quote and the backslash, are copied unchanged in
      // runs; this includes the bytes of multibyte UTF-8.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          constexpr char kHex[] = "0123456789abcdef";
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escaped, sizeof escaped);
        }
      }
    }
    out_.append(text.substr(plain));
    out_ += '"';
  }

  template <class T>
  void number(T value) {
    // 24 characters hold the longest 64-bit text: the 20 digits of UINT64_MAX, or a sign and 19
    // digits for INT64_MIN.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }

  std::string& out_;
};

}  // namespace

JsonValue to_held_value(Element value) {
  // Null gives a default JsonValue. Every other value is carried as its compact text.
  if (value.type() == element_type::NULL_VALUE) return JsonValue();
  // Written into the thread's own room and then copied at its final size: one
  // allocation at most, where growing the text as it is written takes several.
  struct HeldValueRoom;
  std::string& room = per_thread<std::string, HeldValueRoom>();
  room.clear();
  CompactWriter(room).value(value);
  // std::string(room) copies exactly the written size, and room keeps its capacity for the next
  // value on this thread.
  JsonValue held = JsonValue::from_compact_text(std::string(room));
  // If a large value grew room beyond kKeptRoom, the room is released so the thread does not hold
  // on to it.
  if (room.capacity() > kKeptRoom) std::string().swap(room);
  return held;
}

std::string compact_json(const nlohmann::json& value) {
  try {
    // An indent of -1 writes compactly. The replace handler substitutes U+FFFD for invalid UTF-8
    // instead of throwing; any other exception gives an empty string.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string compact_json(const JsonValue& value) { return value.dump(); }

std::string compact_json(Element value) {
  std::string text;
  CompactWriter(text).value(value);
  return text;
}

std::optional<std::string> read_lenient_text_value(Element value) {
  std::optional<std::string> out;
  // The slow reader always succeeds. out starts empty, so a null value leaves it as nullopt.
  detail::lenient_text_slow(out, value);
  return out;
}

std::optional<std::string> read_lenient_text_value(const nlohmann::json& value) {
  using Json = nlohmann::json;
  switch (value.type()) {
    case Json::value_t::null: return std::nullopt;
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(value.get<Json::number_integer_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<Json::number_unsigned_t>());
    // Floats, booleans, arrays and objects fall through to compact JSON, so true becomes "true".
    default: return compact_json(value);
  }
}

std::optional<std::string> read_lenient_text_value(const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  // A whole number's compact text is its decimal text already.
  if (!value.is_string()) return value.compact_text();
  const std::string& text = value.compact_text();
  // A string's compact text is quoted. With no backslash, the text between the quotes is the value
  // itself: "\"abc\"" gives abc. Text with escapes is decoded through nlohmann.
  if (text.find('\\') == std::string::npos) return text.substr(1, text.size() - 2);
  return static_cast<nlohmann::json>(value).get<std::string>();
}

JsonResult<std::optional<std::string>> read_lenient_text(std::string_view text) {
  // The lambda never fails, so only a parse error makes the result an error.
  return thread_text_reader().read_with<std::optional<std::string>>(
      text, [](std::optional<std::string>& out, Element v, ReadContext&) {
        out = read_lenient_text_value(v);
        return true;
      });
}

std::optional<double> lenient_number(Element value) { return detail::lenient_number_of(value); }

std::optional<double> lenient_number(const nlohmann::json& value) {
  // Non-numbers give nullopt. Integers and unsigned values are converted to double.
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// --- Reading state --------------------------------------------------------------------

bool ReadContext::fail(std::string message, Anchor anchor) {
  // A direct message replaces any pending type or value problem. The path is cleared because
  // readers add steps through step() as the failure returns outward, innermost first.
  message_ = std::move(message);
  problem_ = Problem::None;
  anchor_ = anchor;
  path_.clear();
  return false;
}

const std::string& ReadContext::message() const {
  // Built lazily from the found element and the expected text, then cached by clearing problem_.
  // For example: "invalid type: integer `5`, expected a map".
  if (problem_ != Problem::None) {
    const std::string_view what = problem_ == Problem::Type ? "type" : "value";
    message_ = fmt::format("invalid {}: {}, expected {}", what, describe(found_), expected_);
    problem_ = Problem::None;
  }
  return message_;
}

// --- Kind readers -----------------------------------------------------------------------

namespace detail {

bool lenient_text_slow(std::optional<std::string>& out, Element v) {
  switch (v.type()) {
    // Every kind is accepted here. Null resets, numbers become their text, and booleans, arrays
    // and objects become compact JSON.
    case element_type::NULL_VALUE: out.reset(); break;
    case element_type::STRING: out.emplace(string_of(v)); break;
    case element_type::INT64: out = std::to_string(detail::int64_of(v)); break;
    case element_type::UINT64: out = std::to_string(detail::uint64_of(v)); break;
    case element_type::DOUBLE: out = format_double(detail::double_of(v)); break;
    default: out = compact_json(v); break;
  }
  return true;
}

bool raw_json(std::optional<JsonValue>& out, Element v, ReadContext&) {
  if (v.type() == element_type::NULL_VALUE) {
    out.reset();
  } else {
    out = to_held_value(v);
  }
  return true;
}

bool map(std::optional<std::map<std::string, JsonValue>>& out, Element v, ReadContext& ctx) {
  // Null clears the output instead of failing.
  if (v.type() == element_type::NULL_VALUE) {
    out.reset();
    return true;
  }
  if (v.type() != element_type::OBJECT) return ctx.type_error(v, "a map");
  std::map<std::string, JsonValue> entries;
  for (auto member : detail::object_of(v)) {
    entries.insert_or_assign(std::string(member.key), to_held_value(member.value));
  }
  out = std::move(entries);
  return true;
}

bool text_list(std::vector<std::string>& out, Element v, ReadContext& ctx) {
  // Null is refused here; optional_text_list handles null before calling this.
  if (v.type() != element_type::ARRAY) return ctx.type_error(v, "a sequence");
  const auto array = detail::array_of(v);
  std::vector<std::string> items;
  items.reserve(array.size());
  std::uint32_t index = 0;
  for (Element e : array) {
    // Each item is read straight into a new slot. On failure the element's index is added to the
    // path, so the error points inside that element.
    if (!plain_text(items.emplace_back(), e, ctx)) {
      ctx.step(index);
      return false;
    }
    ++index;
  }
  out = std::move(items);
  return true;
}

bool optional_text_list(std::optional<std::vector<std::string>>& out, Element v, ReadContext& ctx) {
  if (v.type() == element_type::NULL_VALUE) {
    out.reset();
    return true;
  }
  std::vector<std::string> items;
  if (!text_list(items, v, ctx)) return false;
  out = std::move(items);
  return true;
}

namespace {
// An object whose every member value is read by `read_value`; a repeated key
// keeps its last value.
template <class V, class ReadValue>
bool read_text_keyed(std::map<std::string, V>& out, Element v, ReadContext& ctx, ReadValue read_value) {
  if (v.type() != element_type::OBJECT) return ctx.type_error(v, "a map");
  const auto object = detail::object_of(v);
  std::map<std::string, V> entries;
  // From a parsed value a member that fails counts only when no later member
  // of the same key replaces it: failures wait here, one pass in all.
  std::unordered_map<std::string_view, std::uint32_t> failed_at;
  std::uint32_t ordinal = 0;
  const auto end = object.end();
  // ordinal counts members in document order, repeated keys included, which is the numbering that
  // anchor_offset skips by.
  for (auto it = object.begin(); it != end; ++it, ++ordinal) {
    const std::string_view key = it.key();
    V value{};
    if (!read_value(value, it.value(), ctx)) {
      // When reading from text, the first failure ends the read, with its ordinal added to the
      // path.
      if (ctx.from_text()) {
        ctx.step(ordinal);
        return false;
      }
      // For a parsed value, the error is cleared and the ordinal is remembered for that key. A
      // later failure of the same key overwrites it.
      ctx.clear();
      failed_at.insert_or_assign(key, ordinal);
      continue;
    }
    // A later member of the same key that reads well drops the failure. {"a":<bad>,"a":"ok"} reads
    // as {"a":"ok"}, while {"a":"ok","a":<bad>} fails at ordinal 1.
    if (!failed_at.empty()) failed_at.erase(key);
    entries.insert_or_assign(std::string(key), std::move(value));
  }
  if (!failed_at.empty()) {
    // Of the keys still failing, the earliest ordinal is reported. Its member is read again
    // because ctx.clear() discarded the error.
    std::uint32_t first = UINT32_MAX;
    for (const auto& [key, at] : failed_at) first = std::min(first, at);
    V value{};
    read_value(value, member_at(object, first), ctx);
    ctx.step(first);
    return false;
  }
  out = std::move(entries);
  return true;
}
}  // namespace

bool text_map(TextMap& out, Element v, ReadContext& ctx) {
  return read_text_keyed(out, v, ctx, [](std::string& value, Element e, ReadContext& c) {
    return plain_text(value, e, c);
  });
}

bool text_map_of_maps(TextMapOfMaps& out, Element v, ReadContext& ctx) {
  return read_text_keyed(out, v, ctx, [](TextMap& value, Element e, ReadContext& c) {
    // An inner map adds its own ordinal to the path before the outer map adds its ordinal, so the
    // steps stay innermost first.
    return text_map(value, e, c);
  });
}

bool json_value(nlohmann::json& out, Element v, ReadContext&) {
  out = to_json_value(v);
  return true;
}

std::string array_description(std::string_view description, std::size_t field_count) {
  // "an array" with 1 gives "an array with 1 element"; with 3 it gives "an array with 3 elements".
  return fmt::format("{} with {} element{}", description, field_count, field_count == 1 ? "" : "s");
}

}  // namespace detail

// --- Text -------------------------------------------------------------------------------

TextReader::TextReader() {
  // Without the nesting limit set here, parse() still enforces it through the
  // probe, only more slowly.
  if (parser_.allocate(kInitialCapacity, kMaxJsonDepth) != simdjson::SUCCESS) return;
}

JsonResult<Element> TextReader::parse(std::string_view text, bool padded) {
  // The depth differs only if the allocation in the constructor failed. That allocation is then
  // retried here, sized for this text.
  if (parser_.max_depth() != kMaxJsonDepth) {
    if (parser_.allocate(std::max(kInitialCapacity, text.size()), kMaxJsonDepth) != simdjson::SUCCESS) {
      return std::unexpected(with_position("out of memory", text, 0));
    }
  }
  // When the caller says the text is padded, simdjson reads it in place; otherwise it copies the
  // text into a padded buffer. The returned Element stays valid only until this parser parses
  // again.
  auto root = parser_.parse(text.data(), text.size(), !padded);
  if (!root.error()) return root.value_unsafe();
  const simdjson::error_code code = root.error();
  // Only a number error tries the widened text. If the widened text fails too, the error is
  // reported against the original text and code.
  if (code == simdjson::NUMBER_ERROR) {
    std::string widened;
    if (widen_big_integers(text, widened)) {
      auto again = parser_.parse(widened);
      if (!again.error()) return again.value_unsafe();
    }
  }
  if (code == simdjson::DEPTH_ERROR) return parse_at_depth_limit(text);
  return std::unexpected(syntax_error(text, code));
}

namespace {
// Depth of nested arrays and objects, the value itself counting as the first.
std::size_t container_depth(Element value) {
  // A scalar counts 0, [5] counts 1, and {"a":[[]]} counts 3.
  std::size_t deepest = 0;
  if (value.is_array()) {
    const simdjson::dom::array items = value.get_array().value_unsafe();
    for (Element item : items) {
      deepest = std::max(deepest, container_depth(item));
    }
    return deepest + 1;
  }
  if (value.is_object()) {
    const simdjson::dom::object members = value.get_object().value_unsafe();
    for (auto member : members) {
      deepest = std::max(deepest, container_depth(member.value));
    }
    return deepest + 1;
  }
  return 0;
}
}  // namespace

JsonResult<Element> TextReader::parse_at_depth_limit(std::string_view text) {
  // Created on first need and then kept. It allows one level more than kMaxJsonDepth, so a text
  // refused at the limit can be re-read and measured with container_depth.
  if (!roomy_parser_) {
    roomy_parser_ = std::make_unique<simdjson::dom::parser>();
    if (roomy_parser_->allocate(std::max(kInitialCapacity, text.size()), kMaxJsonDepth + 1) !=
        simdjson::SUCCESS) {
      // On allocation failure the parser is dropped so a later call tries again, and the refusal
      // is reported as the depth error.
      roomy_parser_.reset();
      return std::unexpected(syntax_error(text, simdjson::DEPTH_ERROR));
    }
  }
  auto root = roomy_parser_->parse(text.data(), text.size());
  // The text is accepted only if container_depth is within kMaxJsonDepth. The Element returned
  // belongs to roomy_parser_.
  if (!root.error() && container_depth(root.value_unsafe()) <= kMaxJsonDepth) {
    return root.value_unsafe();
  }
  return std::unexpected(syntax_error(text, simdjson::DEPTH_ERROR));
}

JsonError TextReader::located(std::string_view text, const ReadContext& ctx) const {
  // The path and anchor in ctx pick the offset, and the message comes from ctx.message().
  return with_position(ctx.message(), text, anchor_offset(text, ctx.reversed_path(), ctx.anchor()));
}

TextReader& thread_text_reader() {
  struct ThreadTextReader;
  // Each thread gets its own reader. The tag type keeps it apart from other per_thread values of
  // the same type.
  return per_thread<TextReader, ThreadTextReader>();
}

}  // namespace vexmoril::json
