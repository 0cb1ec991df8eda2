/*
 * Names the broker types by their file text and lists the hotkey bindings a config starts with.
 */
#include "config.h"

#include <cstdlib>

#include "text.h"

namespace vexmoril {

const char* to_string(BrokerType type) {
  switch (type) {
    case BrokerType::DxTrade: return "dxtrade";
    case BrokerType::Ibkr: return "ibkr";
  }
  // A value outside the two enumerators, such as one cast from an integer, falls through the
  // switch and reads as "dxtrade".
  return "dxtrade";
}

std::vector<HotkeyBinding> default_hotkeys() {
  // Fields are key, action, quantity and price_offset; the sell bindings add a 0.05 price offset,
  // and the two close actions carry neither number.
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

Result<std::filesystem::path> default_config_path() {
  return fail(BrokerError::config("Cannot determine APPDATA directory"));
}

Result<Config> Config::load(const std::optional<std::filesystem::path>&) {
  return fail(BrokerError::config("not ready"));
}

}  // namespace vexmoril
