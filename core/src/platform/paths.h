#pragma once
// Paths as the platform gives and takes them.

#include <filesystem>
#include <string>

namespace vexmoril::platform {

// The folder that holds the running program's file; empty when the system
// does not tell.
std::filesystem::path program_folder();

// The path that UTF-8 text names (a command-line argument, a configuration
// value). On Windows std::filesystem::path reads a narrow string in the
// system's code page instead.
std::filesystem::path path_from_utf8(const std::string& text);

// `path` in the form that the C library's narrow file functions (fopen, and
// so libraries that take paths as std::string) open: on Windows the short
// (8.3) form where the system keeps one, in the system's code page, so that a
// folder name outside that code page still opens; elsewhere the path as it is.
std::string c_library_path(const std::filesystem::path& path);

}  // namespace vexmoril::platform
