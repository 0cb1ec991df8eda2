#pragma once
// A fixed table from TWS texts to ours, searched exactly and in order.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vexmoril::ibkr {

struct TextMapping {
  std::string_view from;
  std::string_view to;
};

// The first entry whose `from` equals the text, compared exactly.
template <std::size_t N>
constexpr std::optional<std::string_view> look_up(const TextMapping (&table)[N], std::string_view from) {
  for (const TextMapping& entry : table) {
    if (entry.from == from) return entry.to;
  }
  return std::nullopt;
}

}  // namespace vexmoril::ibkr
