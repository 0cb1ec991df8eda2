#pragma once
// The process-wide debug switch, and the debug form in which diagnostic lines
// print values: Some("x") / None for optionals, quoted and escaped texts,
// [a, b] for lists, {k: v} for maps.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "domain/json_value.h"

namespace vexmoril {

// Declared here so that every diagnostic line does not pull in the records.
enum class ShortLocateStatus;

// True when VEXMORIL_DEBUG is set to valid UTF-8 text (the empty text included).
// Read once, on first use; later changes of the environment have no effect.
bool debug_enabled();

// Writes one diagnostic line to standard error, whatever the debug switch says.
void write_line(std::string_view line);

template <class... Args>
void eprintln(fmt::format_string<Args...> format, Args&&... args) {
  write_line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes one diagnostic line only when the debug switch is on. The arguments
// are formatted only then.
template <class... Args>
void debug_println(fmt::format_string<Args...> format, Args&&... args) {
  if (debug_enabled()) write_line(fmt::format(format, std::forward<Args>(args)...));
}

std::string debug_repr(std::string_view text);
inline std::string debug_repr(const std::string& text) { return debug_repr(std::string_view(text)); }
inline std::string debug_repr(const char* text) { return debug_repr(std::string_view(text)); }
std::string debug_repr(bool value);
std::string debug_repr(double value);
std::string debug_repr(const nlohmann::json& value);
std::string debug_repr(const JsonValue& value);
std::string debug_repr(ShortLocateStatus status);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string debug_repr(T value) {
  return std::to_string(value);
}

template <class T>
std::string debug_repr(const std::optional<T>& value);
template <class T>
std::string debug_repr(const std::vector<T>& values);
template <class K, class V>
std::string debug_repr(const std::map<K, V>& values);
template <class K, class V>
std::string debug_repr(const std::unordered_map<K, V>& values);

template <class T>
std::string debug_repr(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug_repr(*value) + ")";
}

template <class T>
std::string debug_repr(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += debug_repr(values[i]);
  }
  return out + "]";
}

namespace detail {
template <class Map>
std::string debug_repr_map(const Map& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ", ";
    first = false;
    out += debug_repr(key);
    out += ": ";
    out += debug_repr(value);
  }
  return out + "}";
}
}  // namespace detail

template <class K, class V>
std::string debug_repr(const std::map<K, V>& values) {
  return detail::debug_repr_map(values);
}
template <class K, class V>
std::string debug_repr(const std::unordered_map<K, V>& values) {
  return detail::debug_repr_map(values);
}

}  // namespace vexmoril
