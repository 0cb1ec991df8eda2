/*
 * Reads environment variables: on Windows environment_path fills a growing UTF-16 buffer and
 * environment_text converts that value to UTF-8, failing on text that cannot convert; elsewhere
 * both read getenv's bytes, the text form checking them as UTF-8.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <string>

#include "base/utf8.h"

#ifdef _WIN32
#include "platform/windows_api.h"
#endif

namespace vexmoril::platform {

std::optional<std::filesystem::path> environment_path(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  std::wstring value(256, L'\0');
  for (;;) {
    // Cleared first, since a set but empty variable also returns 0 and only ERROR_ENVVAR_NOT_FOUND
    // marks it unset; any other zero gives an empty path.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::filesystem::path();
    }
    // Too small: the length asked for counts the terminating NUL.
    if (length >= value.size()) {
      // For example, a 300-character value in the 256-slot buffer returns 301; the retry with 301
      // slots returns 300, which fits.
      value.resize(length);
      continue;
    }
    value.resize(length);
    return std::filesystem::path(value);
  }
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
#endif
}

std::optional<std::string> environment_text(const char* name) {
#ifdef _WIN32
  const auto value = environment_path(name);
  if (!value) return std::nullopt;
  const std::wstring& wide = value->native();
  if (wide.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                       static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                      text.data(), size, nullptr, nullptr);
  return text;
#else
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace vexmoril::platform
