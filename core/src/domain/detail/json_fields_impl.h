#pragma once
// The machinery of declarative JSON record reading (domain/json_fields.h): the
// reading state, the field kinds, the generic record routine and the entry
// points. Included by the files that describe a record or read one.
//
// Declaring a record:
//
//   namespace kind = json::kind;
//   constexpr json::Field<Order> kOrderFields[] = {
//       {"account", kind::text<&Order::account>},
//       {"orderId", kind::lenient_text<&Order::orderId>},
//       {"legs", kind::record_list<&Order::legs, order_leg_record>},
//       ...
//   };
//   constexpr json::Record<Order> order_record{"struct Order", kOrderFields};
//
// Members of the "plain" kinds keep the member's own initial value when the key
// is absent, so give them their default in the struct. A field marked
// json::Presence::Required must be there in both forms ("missing field `{}`" in
// object form, "invalid length {}, expected struct X with N elements" in array
// form); Presence::RequiredInArray only in array form.
//
// Reading:
//   - from a parsed simdjson element (the hot path; no position in errors, a
//     repeated key keeps its last value):
//       json::read_from_value(order_record, element)        -> JsonResult<Order>
//       json::read_list_from_value(order_record, element)   -> JsonResult<std::vector<Order>>
//       json::read_list_reusing(quote_wire_record, items, element)  (keeps `items`' capacity)
//   - from JSON text (a repeated declared key fails, surplus array elements fail
//     with "trailing characters", errors end "at line {} column {}", nesting is
//     limited to kMaxJsonDepth):
//       json::read_from_text(order_record, text)
//       json::read_list_from_text(order_record, text)
//     or, where the result borrows from the document (JsonView members), through
//     a TextReader that the caller keeps: reader.read(ws_envelope_record, text);
//     the borrowed values stay valid until that reader's next read.
//   - anything else (a text list, a single kind) with read_value_with /
//     TextReader::read_with and a kind reader of json::detail, or a lambda.
//
// Field kinds, in json::kind (the member type each needs in parentheses):
//   text                 (optional<string>)      string or null
//   lenient_text         (optional<string>)      any value by the lenient text rule; never fails
//   whole_number         (optional<int64_t>)     integer literal in the signed 64-bit range, or null
//   small_whole_number   (optional<int32_t>)     as whole_number, signed 32-bit range
//   number               (optional<double>)      any number, or null
//   lenient_number       (optional<double>)      any number; everything else gives none; never fails
//   flag                 (optional<bool>)        true, false or null
//   raw_json             (optional<JsonValue>)   any value, held as its compact text; null gives none
//   map                  (optional<map<string, JsonValue>>)  object or null; repeated key keeps the last
//   record<M, R>         (optional<U>)           record described by R, or null
//   record_list<M, R>    (optional<vector<U>>)   array of records, or null
//   plain_text           (string)                string; absent keeps the default, null fails
//   plain_whole_number   (int64_t)               as whole_number without null
//   plain_number         (double)                as number without null
//   text_list            (vector<string>)        array of strings; null fails
//   optional_text_list   (optional<vector<string>>)  array of strings, or null
//   text_map             (map<string, string>)   object whose values are strings
//   text_map_of_maps     (map<string, map<string, string>>)  object of text maps
//   plain_record_list<M, R>  (vector<U>)         array of records; null fails
//   json_value           (nlohmann::json)        any value, null included, held as received
//   json_view            (JsonView)              any value, borrowed from the document

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "domain/json_fields.h"

namespace vexmoril::json {

// --- Reading state --------------------------------------------------------------------

enum class Mode : std::uint8_t {
  Parsed,  // a parsed value: repeated keys keep the last, no positions
  Text,    // JSON text: a repeated declared key fails, surplus elements are trailing characters
};

// Where in the text a failure points, for the position of an error from text.
enum class Anchor : std::uint8_t {
  Value,       // the value: its last character, or the opening bracket of a container
  ValueStart,  // the first character of the value
  Key,         // the key of the object member named by the last path step
  End,         // the closing bracket of the container
};

// Carries the mode and, after a failure, the error with the path to the value
// that failed. Kind readers return false after calling fail().
class ReadContext {
 public:
  explicit ReadContext(Mode mode) : mode_(mode) {}

  Mode mode() const { return mode_; }
  bool from_text() const { return mode_ == Mode::Text; }

  bool fail(std::string message, Anchor anchor = Anchor::Value);
  // "invalid type: {found}, expected {expected}"
  bool type_error(Element found, std::string_view expected) {
    return fail_about(Problem::Type, found, expected);
  }
  // "invalid value: {found}, expected {expected}"
  bool value_error(Element found, std::string_view expected) {
    return fail_about(Problem::Value, found, expected);
  }
  // Adds one step, outward, to the failure's path: the array index or the
  // object member's position in document order.
  void step(std::uint32_t index) { path_.push_back(index); }
  void clear() {
    message_.clear();
    problem_ = Problem::None;
    path_.clear();
    anchor_ = Anchor::Value;
  }

  // Valid while the document that was read lives.
  const std::string& message() const;
  Anchor anchor() const { return anchor_; }
  // Innermost step first.
  const std::vector<std::uint32_t>& reversed_path() const { return path_; }

 private:
  // Type and value errors are written out only when asked for: a member that
  // a later one of the same key replaces fails without anyone reading why.
  enum class Problem : std::uint8_t { None, Type, Value };

  bool fail_about(Problem problem, Element found, std::string_view expected) {
    problem_ = problem;
    found_ = found;
    expected_ = expected;
    anchor_ = Anchor::Value;
    path_.clear();
    return false;
  }

  Mode mode_;
  Anchor anchor_ = Anchor::Value;
  mutable Problem problem_ = Problem::None;
  Element found_;
  std::string_view expected_;  // a description with static storage
  mutable std::string message_;
  std::vector<std::uint32_t> path_;
};

// --- Looking up a key in a record description ----------------------------------------

namespace detail {
inline std::uint64_t load64(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, 8);
  return word;
}
inline std::uint32_t load32(const char* p) {
  std::uint32_t word = 0;
  std::memcpy(&word, p, 4);
  return word;
}

// Keys are short: compare them in a few fixed-size loads (overlapping at the
// end) rather than call memcmp.
inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (load64(p + i) != load64(q + i)) return false;
    }
    return load64(p + size - 8) == load64(q + size - 8);
  }
  if (size >= 4) return load32(p) == load32(q) && load32(p + size - 4) == load32(q + size - 4);
  if (size == 0) return true;
  return p[0] == q[0] && p[size / 2] == q[size / 2] && p[size - 1] == q[size - 1];
}
}  // namespace detail

// Index of the field with `key`, or fields().size() when the record does not
// declare it. The search starts at `hint` and wraps around: servers send keys
// in declaration order, leaving some out, so the next key is usually close.
template <class T>
std::size_t Record<T>::find(std::string_view key, std::size_t hint) const {
  const std::size_t n = fields_.size();
  // Most keys the record does not declare differ in length from all it does.
  if ((key_lengths_ & length_bit(key.size())) == 0) return n;
  if (hint >= n) hint = 0;
  for (std::size_t i = hint; i < n; ++i) {
    if (detail::same_key(fields_[i].key, key)) return i;
  }
  for (std::size_t i = 0; i < hint; ++i) {
    if (detail::same_key(fields_[i].key, key)) return i;
  }
  return n;
}

// --- Kind readers on one value --------------------------------------------------------

namespace detail {
using simdjson::dom::element_type;

// Accessors for a value whose type the caller has checked.
inline std::string_view string_of(Element v) {
  std::string_view out;
  if (v.get_string().get(out) != simdjson::SUCCESS) out = {};
  return out;
}
inline std::int64_t int64_of(Element v) {
  std::int64_t out = 0;
  if (v.get_int64().get(out) != simdjson::SUCCESS) out = {};
  return out;
}
inline std::uint64_t uint64_of(Element v) {
  std::uint64_t out = 0;
  if (v.get_uint64().get(out) != simdjson::SUCCESS) out = {};
  return out;
}
inline double double_of(Element v) {
  double out = 0;
  if (v.get_double().get(out) != simdjson::SUCCESS) out = {};
  return out;
}
inline bool bool_of(Element v) {
  bool out = false;
  if (v.get_bool().get(out) != simdjson::SUCCESS) out = {};
  return out;
}
inline simdjson::dom::array array_of(Element v) {
  simdjson::dom::array out;
  if (v.get_array().get(out) != simdjson::SUCCESS) out = {};
  return out;
}
inline simdjson::dom::object object_of(Element v) {
  simdjson::dom::object out;
  if (v.get_object().get(out) != simdjson::SUCCESS) out = {};
  return out;
}

bool lenient_text_slow(std::optional<std::string>& out, Element v);
bool raw_json(std::optional<JsonValue>& out, Element v, ReadContext& ctx);
bool map(std::optional<std::map<std::string, JsonValue>>& out, Element v, ReadContext& ctx);
bool text_list(std::vector<std::string>& out, Element v, ReadContext& ctx);
bool optional_text_list(std::optional<std::vector<std::string>>& out, Element v, ReadContext& ctx);
bool text_map(TextMap& out, Element v, ReadContext& ctx);
bool text_map_of_maps(TextMapOfMaps& out, Element v, ReadContext& ctx);
bool json_value(nlohmann::json& out, Element v, ReadContext& ctx);
std::string array_description(std::string_view description, std::size_t field_count);

inline constexpr std::string_view kI64 = "i64";
inline constexpr std::string_view kI32 = "i32";
inline constexpr std::string_view kF64 = "f64";

inline bool text(std::optional<std::string>& out, Element v, ReadContext& ctx) {
  switch (v.type()) {
    case element_type::STRING: out.emplace(string_of(v)); return true;
    case element_type::NULL_VALUE: out.reset(); return true;
    default: return ctx.type_error(v, "a string");
  }
}

inline bool lenient_text(std::optional<std::string>& out, Element v, ReadContext&) {
  if (v.type() == element_type::STRING) {
    out.emplace(string_of(v));
    return true;
  }
  return lenient_text_slow(out, v);
}

inline bool whole_number_of(std::int64_t& out, Element v, ReadContext& ctx) {
  switch (v.type()) {
    case element_type::INT64: out = detail::int64_of(v); return true;
    case element_type::UINT64: return ctx.value_error(v, kI64);
    default: return ctx.type_error(v, kI64);
  }
}

inline bool whole_number(std::optional<std::int64_t>& out, Element v, ReadContext& ctx) {
  if (v.type() == element_type::NULL_VALUE) {
    out.reset();
    return true;
  }
  std::int64_t value = 0;
  if (!whole_number_of(value, v, ctx)) return false;
  out = value;
  return true;
}

inline bool small_whole_number(std::optional<std::int32_t>& out, Element v, ReadContext& ctx) {
  switch (v.type()) {
    case element_type::NULL_VALUE: out.reset(); return true;
    case element_type::INT64: {
      const std::int64_t value = detail::int64_of(v);
      if (value < INT32_MIN || value > INT32_MAX) return ctx.value_error(v, kI32);
      out = static_cast<std::int32_t>(value);
      return true;
    }
    case element_type::UINT64: return ctx.value_error(v, kI32);
    default: return ctx.type_error(v, kI32);
  }
}

inline bool number_of(double& out, Element v, ReadContext& ctx) {
  switch (v.type()) {
    case element_type::DOUBLE: out = detail::double_of(v); return true;
    case element_type::INT64: out = static_cast<double>(detail::int64_of(v)); return true;
    case element_type::UINT64: out = static_cast<double>(detail::uint64_of(v)); return true;
    default: return ctx.type_error(v, kF64);
  }
}

inline bool number(std::optional<double>& out, Element v, ReadContext& ctx) {
  if (v.type() == element_type::NULL_VALUE) {
    out.reset();
    return true;
  }
  double value = 0;
  if (!number_of(value, v, ctx)) return false;
  out = value;
  return true;
}

// The lenient number rule (json::lenient_number), inline for the field kind.
inline std::optional<double> lenient_number_of(Element value) {
  switch (value.type()) {
    case element_type::DOUBLE: return double_of(value);
    case element_type::INT64: return static_cast<double>(int64_of(value));
    case element_type::UINT64: return static_cast<double>(uint64_of(value));
    default: return std::nullopt;
  }
}

inline bool lenient_number(std::optional<double>& out, Element v, ReadContext&) {
  out = lenient_number_of(v);
  return true;
}

inline bool flag(std::optional<bool>& out, Element v, ReadContext& ctx) {
  switch (v.type()) {
    case element_type::BOOL: out = detail::bool_of(v); return true;
    case element_type::NULL_VALUE: out.reset(); return true;
    default: return ctx.type_error(v, "a boolean");
  }
}

inline bool plain_text(std::string& out, Element v, ReadContext& ctx) {
  if (v.type() != element_type::STRING) return ctx.type_error(v, "a string");
  out.assign(string_of(v));
  return true;
}

inline bool plain_whole_number(std::int64_t& out, Element v, ReadContext& ctx) {
  return whole_number_of(out, v, ctx);
}

inline bool plain_number(double& out, Element v, ReadContext& ctx) { return number_of(out, v, ctx); }

inline bool json_view(JsonView& out, Element v, ReadContext&) {
  out = JsonView(v);
  return true;
}

template <class M>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
  using owner = C;
  using value = V;
};
template <auto M>
using owner_of = typename member_traits<decltype(M)>::owner;
template <auto M>
using value_of = typename member_traits<decltype(M)>::value;

template <auto M, auto Fn>
bool read_member(owner_of<M>& record, Element v, ReadContext& ctx) {
  return Fn(record.*M, v, ctx);
}

template <auto M, auto Fn>
inline constexpr FieldKind<owner_of<M>> kind_of{&read_member<M, Fn>};
}  // namespace detail

// --- The generic record routine -------------------------------------------------------

template <class T>
bool read_record(const Record<T>& record, T& out, Element value, ReadContext& ctx);

namespace detail {
// The member at `ordinal` of `object` (which has one there).
inline Element member_at(simdjson::dom::object object, std::uint32_t ordinal) {
  auto it = object.begin();
  for (std::uint32_t i = 0; i < ordinal; ++i) ++it;
  return it.value();
}

template <class T>
bool read_object_form(const Record<T>& record, T& out, simdjson::dom::object object,
                      ReadContext& ctx) {
  const auto fields = record.fields();
  std::uint64_t seen = 0;
  // From a parsed value only the last occurrence of a key counts, so a member
  // that fails waits here until its key comes again (and replaces it) or the
  // object ends: one pass, however often the keys repeat.
  std::uint64_t failed = 0;
  std::uint32_t failed_at[64];
  std::size_t hint = 0;
  std::uint32_t ordinal = 0;
  // The end is found by a jump along the tape: once, not per member.
  const auto end = object.end();
  for (auto it = object.begin(); it != end; ++it, ++ordinal) {
    const std::string_view key = it.key();
    const std::size_t i = record.find(key, hint);
    if (i == fields.size()) continue;
    hint = i + 1;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) != 0 && ctx.from_text()) {
      ctx.fail(fmt::format("duplicate field `{}`", key), Anchor::Key);
      ctx.step(ordinal);
      return false;
    }
    seen |= bit;
    if (fields[i].kind.read(out, it.value(), ctx)) {
      failed &= ~bit;
      continue;
    }
    if (ctx.from_text()) {
      ctx.step(ordinal);
      return false;
    }
    ctx.clear();
    failed |= bit;
    failed_at[i] = ordinal;
  }
  if (failed != 0) {
    // The first member, in document order, that no later one replaced: read
    // once more for its error.
    std::size_t first = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (((failed >> i) & 1) == 0) continue;
      if (first == fields.size() || failed_at[i] < failed_at[first]) first = i;
    }
    fields[first].kind.read(out, member_at(object, failed_at[first]), ctx);
    ctx.step(failed_at[first]);
    return false;
  }
  const std::uint64_t missing = record.required_mask() & ~seen;
  if (missing != 0) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if ((missing >> i) & 1) return ctx.fail(fmt::format("missing field `{}`", fields[i].key), Anchor::End);
    }
  }
  return true;
}

template <class T>
bool read_array_form(const Record<T>& record, T& out, simdjson::dom::array array, ReadContext& ctx) {
  const auto fields = record.fields();
  std::uint32_t index = 0;
  const auto end = array.end();
  for (auto it = array.begin(); it != end; ++it, ++index) {
    if (index == fields.size()) {
      if (ctx.from_text()) {
        ctx.fail("trailing characters", Anchor::ValueStart);
        ctx.step(index);
        return false;
      }
      std::size_t length = index;
      for (; it != end; ++it) ++length;
      return ctx.fail(fmt::format("invalid length {}, expected fewer elements in array", length));
    }
    if (!fields[index].kind.read(out, *it, ctx)) {
      ctx.step(index);
      return false;
    }
  }
  if (index < record.min_array_length()) {
    return ctx.fail(fmt::format("invalid length {}, expected {}", index,
                                array_description(record.description(), fields.size())),
                    Anchor::End);
  }
  return true;
}

// Into `items`, emptied first; after a failure it holds part of the list.
template <class T>
bool read_list_into(const Record<T>& record, std::vector<T>& items, Element value,
                    ReadContext& ctx) {
  if (value.type() != element_type::ARRAY) return ctx.type_error(value, "a sequence");
  const simdjson::dom::array array = detail::array_of(value);
  items.clear();
  items.reserve(array.size());
  std::uint32_t index = 0;
  for (Element element : array) {
    if (!read_record(record, items.emplace_back(), element, ctx)) {
      ctx.step(index);
      return false;
    }
    ++index;
  }
  return true;
}

template <class T>
bool read_list(const Record<T>& record, std::vector<T>& out, Element value, ReadContext& ctx) {
  std::vector<T> items;
  if (!read_list_into(record, items, value, ctx)) return false;
  out = std::move(items);
  return true;
}

template <auto M, const auto& R>
bool read_nested(owner_of<M>& owner, Element v, ReadContext& ctx) {
  auto& out = owner.*M;
  if (v.type() == element_type::NULL_VALUE) {
    out.reset();
    return true;
  }
  out.emplace();
  if (!read_record(R, *out, v, ctx)) {
    out.reset();
    return false;
  }
  return true;
}

template <auto M, const auto& R>
bool read_nested_list(owner_of<M>& owner, Element v, ReadContext& ctx) {
  auto& out = owner.*M;
  if (v.type() == element_type::NULL_VALUE) {
    out.reset();
    return true;
  }
  out.emplace();
  if (!read_list(R, *out, v, ctx)) {
    out.reset();
    return false;
  }
  return true;
}

template <auto M, const auto& R>
bool read_plain_list(owner_of<M>& owner, Element v, ReadContext& ctx) {
  return read_list(R, owner.*M, v, ctx);
}
}  // namespace detail

template <class T>
bool read_record(const Record<T>& record, T& out, Element value, ReadContext& ctx) {
  switch (value.type()) {
    case detail::element_type::OBJECT:
      return detail::read_object_form(record, out, detail::object_of(value), ctx);
    case detail::element_type::ARRAY:
      return detail::read_array_form(record, out, detail::array_of(value), ctx);
    default:
      return ctx.type_error(value, record.description());
  }
}

template <class T>
bool read_record_list(const Record<T>& record, std::vector<T>& out, Element value, ReadContext& ctx) {
  return detail::read_list(record, out, value, ctx);
}

// --- Kinds for field tables -----------------------------------------------------------

namespace kind {
template <auto M> inline constexpr auto text = detail::kind_of<M, &detail::text>;
template <auto M> inline constexpr auto lenient_text = detail::kind_of<M, &detail::lenient_text>;
template <auto M> inline constexpr auto whole_number = detail::kind_of<M, &detail::whole_number>;
template <auto M> inline constexpr auto small_whole_number = detail::kind_of<M, &detail::small_whole_number>;
template <auto M> inline constexpr auto number = detail::kind_of<M, &detail::number>;
template <auto M> inline constexpr auto lenient_number = detail::kind_of<M, &detail::lenient_number>;
template <auto M> inline constexpr auto flag = detail::kind_of<M, &detail::flag>;
template <auto M> inline constexpr auto raw_json = detail::kind_of<M, &detail::raw_json>;
template <auto M> inline constexpr auto map = detail::kind_of<M, &detail::map>;
template <auto M> inline constexpr auto plain_text = detail::kind_of<M, &detail::plain_text>;
template <auto M> inline constexpr auto plain_whole_number = detail::kind_of<M, &detail::plain_whole_number>;
template <auto M> inline constexpr auto plain_number = detail::kind_of<M, &detail::plain_number>;
template <auto M> inline constexpr auto text_list = detail::kind_of<M, &detail::text_list>;
template <auto M> inline constexpr auto optional_text_list = detail::kind_of<M, &detail::optional_text_list>;
template <auto M> inline constexpr auto text_map = detail::kind_of<M, &detail::text_map>;
template <auto M> inline constexpr auto text_map_of_maps = detail::kind_of<M, &detail::text_map_of_maps>;
template <auto M> inline constexpr auto json_value = detail::kind_of<M, &detail::json_value>;
template <auto M> inline constexpr auto json_view = detail::kind_of<M, &detail::json_view>;

template <auto M, const auto& R>
inline constexpr FieldKind<detail::owner_of<M>> record{&detail::read_nested<M, R>};
template <auto M, const auto& R>
inline constexpr FieldKind<detail::owner_of<M>> record_list{&detail::read_nested_list<M, R>};
template <auto M, const auto& R>
inline constexpr FieldKind<detail::owner_of<M>> plain_record_list{&detail::read_plain_list<M, R>};
}  // namespace kind

// --- Entry points ---------------------------------------------------------------------

// Reads from a parsed value with `read(element, ctx)`; the error carries no position.
template <class T, class ReadFn>
JsonResult<T> read_value_with(Element value, ReadFn&& read) {
  ReadContext ctx(Mode::Parsed);
  T out{};
  if (!read(out, value, ctx)) return std::unexpected(JsonError{ctx.message()});
  return out;
}

template <class T>
JsonResult<T> read_from_value(const Record<T>& record, Element value) {
  return read_value_with<T>(value, [&](T& out, Element v, ReadContext& ctx) {
    return read_record(record, out, v, ctx);
  });
}

template <class T>
JsonResult<std::vector<T>> read_list_from_value(const Record<T>& record, Element value) {
  return read_value_with<std::vector<T>>(value, [&](std::vector<T>& out, Element v, ReadContext& ctx) {
    return read_record_list(record, out, v, ctx);
  });
}

// As read_list_from_value, but into `items`, whose capacity is kept from one
// call to the next: for lists that are only looked through, never kept. After
// a failure `items` holds part of the list.
template <class T>
JsonResult<void> read_list_reusing(const Record<T>& record, std::vector<T>& items, Element value) {
  ReadContext ctx(Mode::Parsed);
  if (!detail::read_list_into(record, items, value, ctx)) {
    return std::unexpected(JsonError{ctx.message()});
  }
  return {};
}

template <class T, class ReadFn>
JsonResult<T> TextReader::read_with(std::string_view text, ReadFn&& read) {
  return read_parsed<T>(text, parse(text), read);
}

template <class T>
JsonResult<T> TextReader::read(const Record<T>& record, std::string_view text) {
  return read_with<T>(text, [&](T& out, Element v, ReadContext& ctx) {
    return read_record(record, out, v, ctx);
  });
}

template <class T>
JsonResult<T> TextReader::read_padded(const Record<T>& record, std::string_view text) {
  return read_parsed<T>(text, parse(text, true), [&](T& out, Element v, ReadContext& ctx) {
    return read_record(record, out, v, ctx);
  });
}

template <class T>
JsonResult<std::vector<T>> TextReader::read_list(const Record<T>& record, std::string_view text) {
  return read_with<std::vector<T>>(text, [&](std::vector<T>& out, Element v, ReadContext& ctx) {
    return read_record_list(record, out, v, ctx);
  });
}

template <class T, class ReadFn>
JsonResult<T> TextReader::read_parsed(std::string_view text, JsonResult<Element> root, ReadFn&& read) {
  if (!root) return std::unexpected(std::move(root.error()));
  ReadContext ctx(Mode::Text);
  T out{};
  if (!read(out, *root, ctx)) return std::unexpected(located(text, ctx));
  return out;
}

template <class T>
JsonResult<T> read_from_text(const Record<T>& record, std::string_view text) {
  return thread_text_reader().read(record, text);
}

template <class T>
JsonResult<std::vector<T>> read_list_from_text(const Record<T>& record, std::string_view text) {
  return thread_text_reader().read_list(record, text);
}

}  // namespace vexmoril::json
