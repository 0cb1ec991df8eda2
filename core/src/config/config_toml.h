#pragma once
// The configuration file's TOML form: reading a document into Config and
// writing Config back out. Each record's keys are described once, as data.

#include <expected>
#include <string>
#include <string_view>

#include "config/config.h"

namespace vexmoril {

// Reads a whole TOML document into Config. On failure the text shows the line
// and column of the offending place and an excerpt of that line, and ends with
// what was wrong (for example "missing field `base_url`").
std::expected<Config, std::string> read_config_toml(std::string_view document);

// The TOML text of `config`: each table's keys in declared order, absent
// optional values left out, username and password never written. Fails only
// for values TOML cannot hold (text that is not UTF-8, a refresh_ms beyond the
// TOML integer range).
std::expected<std::string, std::string> write_config_toml(const Config& config);

}  // namespace vexmoril
