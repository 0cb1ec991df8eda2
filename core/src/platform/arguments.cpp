/*
 * Gives the program's arguments as UTF-8: on Windows it re-splits the UTF-16 command line and
 * converts each argument, and it falls back to argv's bytes when that split fails or on other
 * platforms.
 */
#include "platform/arguments.h"

#ifdef _WIN32
#include "platform/windows_api.h"
#include <shellapi.h>
#endif

namespace vexmoril::platform {

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
#ifdef _WIN32
  int count = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count); wide != nullptr) {
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
      const int length = static_cast<int>(wcslen(wide[i]));
      // A first call with no buffer only measures the UTF-8 size, so text gets exactly that many
      // bytes and no terminator.
      const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], length, nullptr, 0, nullptr, nullptr);
      std::string text(static_cast<std::size_t>(size), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide[i], length, text.data(), size, nullptr, nullptr);
      arguments.push_back(std::move(text));
    }
    LocalFree(wide);
    return arguments;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vexmoril::platform
