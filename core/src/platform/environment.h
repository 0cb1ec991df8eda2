#pragma once
// Environment variables as the platform keeps them.

#include <filesystem>
#include <optional>
#include <string>

namespace vexmoril::platform {

// The value of the environment variable `name` (ASCII) as a path, without
// loss: on Windows the system's UTF-16 text (the C library's copies of the
// environment may have passed through the system's code page), elsewhere the
// bytes. None when the variable is not set.
std::optional<std::filesystem::path> environment_path(const char* name);

// The value of `name` as UTF-8 text; none when it is not set or is not
// Unicode (bytes that are not UTF-8; on Windows an unpaired surrogate).
std::optional<std::string> environment_text(const char* name);

}  // namespace vexmoril::platform
