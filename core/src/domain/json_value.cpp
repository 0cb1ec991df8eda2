#include "domain/json_value.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace vexmoril {

namespace {

// The writer's compact text; null becomes the empty text that stands for it.
std::string written(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text == "null") text.clear();
  return text;
}

template <class T>
std::string decimal(T value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

}  // namespace

JsonValue::JsonValue(bool value) : text_(value ? "true" : "false") {}

JsonValue::JsonValue(double value) : text_(written(nlohmann::json(value))) {}

JsonValue::JsonValue(std::string_view text) : text_(written(nlohmann::json(std::string(text)))) {}


void JsonValue::set_integer(std::int64_t value) { text_ = decimal(value); }

void JsonValue::set_unsigned(std::uint64_t value) { text_ = decimal(value); }

JsonValue JsonValue::object() { return from_compact_text("{}"); }

JsonValue JsonValue::array() { return from_compact_text("[]"); }

bool JsonValue::is_number() const {
  return !text_.empty() && (text_.front() == '-' || (text_.front() >= '0' && text_.front() <= '9'));
}

std::optional<std::string> JsonValue::first_key() const {
  if (text_.size() < 2 || text_[0] != '{' || text_[1] != '"') return std::nullopt;
  // Keys are sorted, so the first in the text is the smallest; one without
  // escapes is its own text.
  for (std::size_t i = 2; i < text_.size(); ++i) {
    if (text_[i] == '"') return text_.substr(2, i - 2);
    if (text_[i] == '\\') break;
  }
  const nlohmann::json value = static_cast<nlohmann::json>(*this);
  return value.begin().key();
}


JsonValue::Member& JsonValue::Member::operator=(const JsonValue& value) {
  nlohmann::json whole = static_cast<nlohmann::json>(owner_);
  whole[key_] = static_cast<nlohmann::json>(value);
  owner_ = JsonValue(whole);
  return *this;
}

bool JsonValue::equal_slow(const JsonValue& other) const {
  // Texts that differ may still be equal values (1 and 1.0); a null never
  // equals anything else.
  if (text_.empty() || other.text_.empty()) return false;
  return static_cast<nlohmann::json>(*this) == static_cast<nlohmann::json>(other);
}

}  // namespace vexmoril
