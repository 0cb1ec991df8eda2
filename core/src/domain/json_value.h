#pragma once
// JsonValue: a JSON value that a record holds as received (an order's
// instrument map, a position's take-profit, an instrument's extra fields).
// Such values are only kept, compared and written out, so they live as their
// compact JSON text with object keys sorted (exactly the text the JSON writer
// would give), which is cheap to build from a parsed document and keeps this
// header free of the JSON library.
//
// It converts from and to nlohmann::json where the code that converts
// includes <nlohmann/json.hpp>; this header does not need it.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vexmoril {

// What JsonValue takes as the JSON library's value type.
template <class J>
concept JsonLibraryValue = requires(const J& value) {
  typename J::object_t;
  typename J::array_t;
  typename J::error_handler_t;
  value.dump();
};

class JsonValue {
 public:
  // null
  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonValue(T value) {
    if constexpr (std::is_signed_v<T>) {
      set_integer(static_cast<std::int64_t>(value));
    } else {
      set_unsigned(static_cast<std::uint64_t>(value));
    }
  }
  JsonValue(double value);
  JsonValue(const char* text) : JsonValue(std::string_view(text)) {}
  JsonValue(std::string_view text);
  JsonValue(const std::string& text) : JsonValue(std::string_view(text)) {}
  template <JsonLibraryValue J>
  JsonValue(const J& value) {
    text_ = value.dump(-1, ' ', false, J::error_handler_t::replace);
    if (text_ == "null") text_.clear();
  }

  static JsonValue object();
  static JsonValue array();

  // For the JSON reader, which writes the text itself: `text` must be compact
  // JSON with sorted, unrepeated object keys, as the writer gives it.
  static JsonValue from_compact_text(std::string text) {
    JsonValue value;
    value.text_ = std::move(text);
    return value;
  }

  // Compact JSON text, object keys sorted.
  std::string dump() const { return text_.empty() ? std::string("null") : text_; }
  // The same without a copy; empty for null.
  const std::string& compact_text() const { return text_; }

  bool is_null() const { return text_.empty(); }
  bool is_string() const { return !text_.empty() && text_.front() == '"'; }
  bool is_object() const { return !text_.empty() && text_.front() == '{'; }
  bool is_array() const { return !text_.empty() && text_.front() == '['; }
  bool is_number() const;

  // The smallest key of an object with members; none for anything else.
  std::optional<std::string> first_key() const;

  // The held value as the JSON library's value.
  template <JsonLibraryValue J>
  operator J() const {
    return text_.empty() ? J() : J::parse(text_);
  }

  // Sets one member, making a null value an object first (as the JSON
  // library's operator[] does); for values built by hand.
  class Member {
   public:
    Member& operator=(const JsonValue& value);

   private:
    friend class JsonValue;
    Member(JsonValue& owner, std::string_view key) : owner_(owner), key_(key) {}
    JsonValue& owner_;
    std::string key_;
  };
  Member operator[](std::string_view key) { return Member(*this, key); }

  // Equal as the JSON library compares values (an integer equals the same
  // floating value).
  friend bool operator==(const JsonValue& a, const JsonValue& b) {
    return a.text_ == b.text_ || a.equal_slow(b);
  }

 private:
  void set_integer(std::int64_t value);
  void set_unsigned(std::uint64_t value);
  bool equal_slow(const JsonValue& other) const;

  std::string text_;  // empty for null
};

}  // namespace vexmoril
