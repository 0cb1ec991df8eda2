#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "config/config_toml.h"
#include "credentials/credential_store.h"
#include "platform/environment.h"
#include "platform/new_file.h"

namespace vexmoril {

namespace fs = std::filesystem;

const char* to_string(BrokerType type) {
  switch (type) {
    case BrokerType::DxTrade: return "dxtrade";
    case BrokerType::Ibkr: return "ibkr";
  }
  return "dxtrade";
}

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

namespace {

// A path as text for messages (UTF-8 where the platform can tell).
std::string path_text(const fs::path& path) {
  try {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::exception&) {
    return path.string();
  }
}

bool is_unicode(const fs::path& path) {
#ifdef _WIN32
  // Wide paths are UTF-16; a lone surrogate has no UTF-8 form.
  try {
    (void)path.u8string();
    return true;
  } catch (const std::exception&) {
    return false;
  }
#else
  return is_valid_utf8(path.native());
#endif
}

std::string errno_text(int error) {
  if (error == 0) return "unknown I/O error";
  return std::generic_category().message(error);
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_text(errno));
  // Sized up front, so a large file is held once rather than grown by copies.
  std::string text;
  if (const auto size = fs::file_size(path, ec); !ec) {
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(size));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (!in.bad()) {
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (in.bad()) return std::unexpected(errno_text(errno));
  return text;
}

// Replaces `target` with `text` so that a reader sees the old file or the new
// one, never a part: the text goes to a fresh file in the same directory, which
// then takes the old file's permissions and is renamed over it.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text) {
  std::error_code ec;
  fs::path destination = target;
  // Keeps a symbolic link working by writing where it points.
  if (fs::is_symlink(target, ec)) {
    destination = fs::canonical(target, ec);
    if (ec) return std::unexpected(ec.message());
  }
  const auto old_status = fs::status(destination, ec);
  const bool had_file = !ec && fs::exists(old_status);

  // The temporary name is taken with an exclusive create, so that the file
  // written is one this call made and no other writer's.
  std::random_device random;
  fs::path temp;
  bool reserved = false;
  for (int attempt = 0; attempt < 16 && !reserved; ++attempt) {
    temp = destination;
    temp += fmt::format(".tmp-{:08x}", random());
    auto created = platform::create_new_file(temp);
    if (!created) return std::unexpected(std::move(created.error()));
    reserved = *created == platform::NewFile::Created;
  }
  if (!reserved) return std::unexpected(std::string("could not create a temporary file"));
  errno = 0;
  std::ofstream out(temp, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    const int error = errno;
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(errno_text(error));
  }

  const auto discard = [&](std::string reason) {
    out.close();
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(reason));
  };
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return discard(errno_text(errno));
  out.close();
  if (out.fail()) return discard(errno_text(errno));
  if (had_file) {
    fs::permissions(temp, old_status.permissions(), fs::perm_options::replace, ec);
    if (ec) return discard(ec.message());
  }
  fs::rename(temp, destination, ec);
  if (ec) return discard(ec.message());
  return {};
}

// Moves a login typed into the file into the credential store and rewrites the
// file without it. Returns why it stopped; the caller goes on either way.
std::expected<void, std::string> migrate_credentials(const fs::path& path, const Config& config,
                                                     const std::string& username,
                                                     const std::string& password) {
  auto username_entry = credential_entry("username");
  if (!username_entry) {
    return std::unexpected("Failed to save username to keyring: " + username_entry.error().message);
  }
  if (auto stored = username_entry->set_password(username); !stored) {
    return std::unexpected("Failed to save username to keyring: " + stored.error().message);
  }
  auto password_entry = credential_entry("password");
  if (!password_entry) {
    return std::unexpected("Failed to save password to keyring: " + password_entry.error().message);
  }
  if (auto stored = password_entry->set_password(password); !stored) {
    return std::unexpected("Failed to save password to keyring: " + stored.error().message);
  }

  fs::path target = path;
  if (!is_unicode(target)) {
    auto fallback = default_config_path();
    if (!fallback) return std::unexpected(fallback.error().message());
    target = *fallback;
  }
  if (const fs::path directory = target.parent_path(); !directory.empty()) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) {
      return std::unexpected(fmt::format("Failed to create config directory {}: {}",
                                         path_text(directory), ec.message()));
    }
  }
  auto text = write_config_toml(config);
  if (!text) return std::unexpected("Failed to serialize config: " + text.error());
  if (auto written = replace_file(target, *text); !written) {
    return std::unexpected(fmt::format("Failed to write {}: {}", path_text(target), written.error()));
  }
  return {};
}

}  // namespace

Result<fs::path> default_config_path() {
  // On Windows the folder is read as the system's UTF-16, so that a user
  // folder named outside the system's code page is found as it is.
  std::optional<fs::path> base = platform::environment_path("APPDATA");
  if (!base || !is_unicode(*base)) return fail(BrokerError::config("Cannot determine APPDATA directory"));
  return *base / "vexmoril" / "config.toml";
}

Result<Config> Config::load(const std::optional<fs::path>& given_path) {
  fs::path path;
  if (given_path) {
    path = *given_path;
  } else {
    auto fallback = default_config_path();
    if (!fallback) return fail(fallback.error());
    path = *fallback;
  }
  const std::string shown = path_text(path);

  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return fail(BrokerError::config(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
  }

  auto text = read_file(path);
  if (!text) return fail(BrokerError::config(fmt::format("Failed to read {}: {}", shown, text.error())));
  if (!is_valid_utf8(*text)) {
    return fail(BrokerError::config(
        fmt::format("Failed to read {}: stream did not contain valid UTF-8", shown)));
  }

  auto parsed = read_config_toml(*text);
  if (!parsed) return fail(BrokerError::config(fmt::format("Failed to parse {}: {}", shown, parsed.error())));
  Config config = std::move(*parsed);

  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    // A failed migration leaves the file as it was, so the next run tries
    // again; nothing about it is shown, lest a message carry the login.
    (void)migrate_credentials(path, config, *username, *password);
  }
  return config;
}

}  // namespace vexmoril
