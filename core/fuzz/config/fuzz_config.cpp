// The configuration file's reader, and the rewrite that follows it when a
// login is moved out of the file: whatever the reader accepts, the writer's
// text must read back as the same configuration (less the login, which is
// never written), or the rewrite would change the user's file.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config_toml.h"

namespace {

// NaN is a valid TOML float but never equal to itself.
bool holds_nan(const vexmoril::Config& config) {
  for (const vexmoril::HotkeyBinding& binding : config.hotkeys) {
    if ((binding.quantity && std::isnan(*binding.quantity)) ||
        (binding.price_offset && std::isnan(*binding.price_offset))) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "config rewrite: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto config = vexmoril::read_config_toml(document);
  if (!config) return 0;
  const auto written = vexmoril::write_config_toml(*config);
  if (!written) return 0;
  const auto reread = vexmoril::read_config_toml(*written);
  if (!reread) fail("the written text does not read back");
  config->broker.username.reset();
  config->broker.password.reset();
  if (!holds_nan(*config) && *reread != *config)
    fail("the written text reads back as another configuration");
  const auto rewritten = vexmoril::write_config_toml(*reread);
  if (!rewritten || *rewritten != *written)
    fail("writing the configuration read back gives another text");
  return 0;
}
