/*
 * Finds the running program's folder and converts paths to and from the platform's narrow text,
 * each with a Windows branch of wide-character calls.
 */
#include "platform/paths.h"

#include <system_error>

#ifdef _WIN32
#include "platform/windows_api.h"
#endif

namespace vexmoril::platform {

namespace fs = std::filesystem;

fs::path program_folder() {
#ifdef _WIN32
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return {};
    // A result as long as the buffer means the name was cut, so the buffer doubles, 260 to 520 and
    // on, until it fits.
    if (length < name.size()) {
      name.resize(length);
      return fs::path(name).parent_path();
    }
    name.resize(name.size() * 2);
  }
#else
  std::error_code ec;
  // Where /proc/self/exe cannot be read, the error code gives an empty path instead of an
  // exception.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
#endif
}

fs::path path_from_utf8(const std::string& text) {
#ifdef _WIN32
  return fs::path(std::u8string(text.begin(), text.end()));
#else
  return fs::path(text);
#endif
}

std::string c_library_path(const fs::path& path) {
#ifdef _WIN32
  std::wstring wide = path.wstring();
  // The first call only measures; when it or the second call fails, the long form is kept.
  if (const DWORD size = GetShortPathNameW(wide.c_str(), nullptr, 0); size > 0) {
    std::wstring short_form(size, L'\0');
    const DWORD length = GetShortPathNameW(wide.c_str(), short_form.data(), size);
    if (length > 0 && length < size) {
      short_form.resize(length);
      wide = std::move(short_form);
    }
  }
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), size,
                      nullptr, nullptr);
  return narrow;
#else
  return path.native();
#endif
}

}  // namespace vexmoril::platform
