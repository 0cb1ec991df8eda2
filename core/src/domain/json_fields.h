#pragma once
// Declarative JSON record reading: the types a reader's users name.
//
// A record type is described once, as data: a table of (JSON key, member, kind)
// entries in declaration order plus the record's description, and one generic
// routine reads any described record from a JSON object (by key) or a JSON
// array (by position).
//
// This header holds what the users of described records need: the result and
// error types, the borrowed value JsonView, the text reader, the shared rules
// (lenient text and number, compact JSON text) and the description types
// Record and Field. A file that describes a record (its field table) or reads
// one with the generic routine includes domain/detail/json_fields_impl.h,
// which holds the kinds, the routine and the entry points, and tells how to
// use them.
//
// Errors are vexmoril::JsonError (the message text); callers that report a
// BrokerError wrap it with BrokerError::json(error.message).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <simdjson.h>

#include "domain/error.h"
#include "domain/json_value.h"

namespace vexmoril::json {

using Element = simdjson::dom::element;

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Deepest nesting accepted when reading text, the outermost value counting as 1.
inline constexpr std::size_t kMaxJsonDepth = 127;

using TextMap = std::map<std::string, std::string>;
using TextMapOfMaps = std::map<std::string, TextMap>;

// A JSON null that lives as long as the process, for values that are absent.
Element null_element();

// A JSON value borrowed from a parsed document: valid only while that document
// lives (for a TextReader, until its next read). Absent reads as JSON null.
class JsonView {
 public:
  JsonView() : element_(null_element()) {}
  explicit JsonView(Element element) : element_(element), present_(true) {}

  // False when the member was absent.
  bool present() const { return present_; }
  bool is_null() const { return element_.type() == simdjson::dom::element_type::NULL_VALUE; }
  // Always valid: a JSON null when absent.
  Element element() const { return element_; }
  // An owned copy; JSON null when absent.
  nlohmann::json to_json() const;

 private:
  Element element_;
  bool present_ = false;
};

// --- The shared rules, usable on their own -------------------------------------------

// Lenient text rule: null gives none, a string its text, a number the JSON
// writer's text of it, anything else its compact JSON text. Never fails.
std::optional<std::string> read_lenient_text_value(Element value);
std::optional<std::string> read_lenient_text_value(const nlohmann::json& value);
std::optional<std::string> read_lenient_text_value(const JsonValue& value);
// The same rule over JSON text; only malformed text fails.
JsonResult<std::optional<std::string>> read_lenient_text(std::string_view text);

// Lenient number rule: any number as a double, every other value none.
std::optional<double> lenient_number(Element value);
std::optional<double> lenient_number(const nlohmann::json& value);

// An owned copy of a parsed value (object members sorted; a repeated key keeps
// its last value).
nlohmann::json to_json_value(Element value);
// The same held as its compact text.
JsonValue to_held_value(Element value);
// Compact JSON text (no blanks, sorted keys); never throws.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const JsonValue& value);
std::string compact_json(Element value);

// --- Record descriptions --------------------------------------------------------------

// Where reading stands and what failed; see domain/detail/json_fields_impl.h.
class ReadContext;

template <class T>
using FieldFn = bool (*)(T& record, Element value, ReadContext& ctx);

template <class T>
struct FieldKind {
  FieldFn<T> read;
};

enum class Presence : std::uint8_t { Optional, Required, RequiredInArray };

template <class T>
struct Field {
  std::string_view key;
  FieldKind<T> kind;
  Presence presence = Presence::Optional;
};

template <class T>
class Record {
 public:
  template <std::size_t N>
  consteval Record(std::string_view description, const Field<T> (&fields)[N])
      : description_(description), fields_(fields) {
    static_assert(N <= 64, "a record of more than 64 fields needs a wider seen-mask");
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].presence == Presence::Required) required_mask_ |= std::uint64_t{1} << i;
      if (fields[i].presence != Presence::Optional) min_array_length_ = i + 1;
      key_lengths_ |= length_bit(fields[i].key.size());
    }
  }

  std::string_view description() const { return description_; }
  std::span<const Field<T>> fields() const { return fields_; }
  std::uint64_t required_mask() const { return required_mask_; }
  std::size_t min_array_length() const { return min_array_length_; }

  // Index of the field with `key`, or fields().size() when the record does not
  // declare it. The search starts at `hint` and wraps around: servers send keys
  // in declaration order, leaving some out, so the next key is usually close.
  std::size_t find(std::string_view key, std::size_t hint) const;

 private:
  // Lengths of 63 and more share the last bit.
  static constexpr std::uint64_t length_bit(std::size_t size) {
    return std::uint64_t{1} << (size < 63 ? size : 63);
  }

  std::string_view description_;
  std::span<const Field<T>> fields_;
  std::uint64_t required_mask_ = 0;
  std::uint64_t key_lengths_ = 0;
  std::size_t min_array_length_ = 0;
};

// How many readable bytes (of any value) must follow text that is read in
// place (TextReader::read_padded): the parser reads ahead in whole blocks.
inline constexpr std::size_t kTextPadding = simdjson::SIMDJSON_PADDING;

// Reads JSON text. Keeps one simdjson parser (with the nesting limit) so that
// results holding JsonView members can borrow from its document: they stay valid
// until the next read through the same TextReader. The reading members are
// defined in domain/detail/json_fields_impl.h.
class TextReader {
 public:
  TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Parses `text` (white space around the value allowed, nothing else) and reads
  // it with `read(out, element, ctx)` in text mode. Errors end "at line {} column {}".
  template <class T, class ReadFn>
  JsonResult<T> read_with(std::string_view text, ReadFn&& read);

  template <class T>
  JsonResult<T> read(const Record<T>& record, std::string_view text);

  // The same for text followed by at least kTextPadding readable bytes: the
  // parser reads it where it lies rather than from a padded copy.
  template <class T>
  JsonResult<T> read_padded(const Record<T>& record, std::string_view text);

  template <class T>
  JsonResult<std::vector<T>> read_list(const Record<T>& record, std::string_view text);

  // The parsed document's root, valid until the next call; a syntax error, a
  // nesting deeper than kMaxJsonDepth or trailing characters fail with position.
  // Integer literals beyond 64 bits are read as floating values. With
  // `padded`, kTextPadding readable bytes follow the text.
  JsonResult<Element> parse(std::string_view text, bool padded = false);

 private:
  template <class T, class ReadFn>
  JsonResult<T> read_parsed(std::string_view text, JsonResult<Element> root, ReadFn&& read);

  JsonError located(std::string_view text, const ReadContext& ctx) const;
  JsonResult<Element> parse_at_depth_limit(std::string_view text);

  simdjson::dom::parser parser_;
  // The fast parser's limit also counts a scalar inside the deepest container;
  // documents it rejects as too deep are tried again here, one level roomier.
  std::unique_ptr<simdjson::dom::parser> roomy_parser_;
};

// The calling thread's TextReader, for results that own everything they hold.
TextReader& thread_text_reader();

}  // namespace vexmoril::json
