#pragma once
// The configuration records, read once from the user's TOML file at start and
// handed to the chosen back end's connect.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"

namespace vexmoril {

enum class BrokerType { DxTrade, Ibkr };

// The file text of a broker type: "dxtrade" or "ibkr".
const char* to_string(BrokerType type);

struct BrokerConfig {
  BrokerType broker_type = BrokerType::DxTrade;
  std::string base_url;
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  // Only ever set while loading: a login typed into the file is moved into the
  // credential store and cleared before the record leaves Config::load.
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;
  bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;
  bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;
  bool operator==(const HotkeyBinding&) const = default;
};

// The six bindings a file without `hotkeys` gets.
std::vector<HotkeyBinding> default_hotkeys();

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  std::optional<std::string> theme;

  // Reads the file at `path` (or default_config_path()), moves a login name and
  // password found in it into the credential store and rewrites the file
  // without them. The returned record never carries username or password.
  // Every error is BrokerError::Config.
  static Result<Config> load(const std::optional<std::filesystem::path>& path = std::nullopt);

  bool operator==(const Config&) const = default;
};

// %APPDATA%/vexmoril/config.toml, or BrokerError::Config
// "Cannot determine APPDATA directory".
Result<std::filesystem::path> default_config_path();

}  // namespace vexmoril
