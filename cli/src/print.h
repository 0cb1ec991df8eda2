#pragma once
// Lines of the front end's reports.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vexmoril::cli {

template <class... Args>
void println(std::ostream& out, fmt::format_string<Args...> format, Args&&... args) {
  out << fmt::format(format, std::forward<Args>(args)...) << '\n';
}

// An absent text as "?".
inline std::string_view text_or_unknown(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view("?");
}

}  // namespace vexmoril::cli
