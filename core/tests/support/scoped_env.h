#pragma once
// Environment variables set or removed by tests, the same way on every
// platform. On Windows names and values go through the wide C library
// functions, so that text outside the system's code page (a user folder's
// name) arrives as it was given, and the C library's copy of the environment
// and the system's agree.
//
// The Windows C library cannot hold a variable with an empty value: setting
// one to "" removes it (kEmptyValueRemovesTheVariable).

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace vexmoril::testing {

#ifdef _WIN32
inline constexpr bool kEmptyValueRemovesTheVariable = true;
#else
inline constexpr bool kEmptyValueRemovesTheVariable = false;
#endif

namespace env_detail {
#ifdef _WIN32
using Text = std::wstring;

inline Text native(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  Text wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

inline std::optional<Text> get(const Text& name) {
  const wchar_t* value = _wgetenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return Text(value);
}

inline void put(const Text& name, const std::optional<Text>& value) {
  _wputenv_s(name.c_str(), value ? value->c_str() : L"");
}
#else
using Text = std::string;

inline Text native(const std::string& utf8) { return utf8; }

inline std::optional<Text> get(const Text& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return Text(value);
}

inline void put(const Text& name, const std::optional<Text>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}
#endif
}  // namespace env_detail

// Sets `name` to `value` (UTF-8) for the whole process.
inline void set_env(const std::string& name, const std::string& value) {
  env_detail::put(env_detail::native(name), env_detail::native(value));
}

inline void unset_env(const std::string& name) {
  env_detail::put(env_detail::native(name), std::nullopt);
}

#ifdef _WIN32
// Sets `name` to UTF-16 text that need not be Unicode (an unpaired
// surrogate), which only Windows can hold.
inline void set_env_utf16(const std::string& name, const std::wstring& value) {
  env_detail::put(env_detail::native(name), value);
}
#endif

// Sets (or, with no value, removes) a variable for one scope, then puts the
// previous state back as it was.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value)
      : name_(env_detail::native(name)), previous_(env_detail::get(name_)) {
    env_detail::put(name_, value ? std::optional(env_detail::native(*value)) : std::nullopt);
  }
  ScopedEnv(const std::string& name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() { env_detail::put(name_, previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  env_detail::Text name_;
  std::optional<env_detail::Text> previous_;
};

}  // namespace vexmoril::testing
