#pragma once
// Creating a file that must not exist yet, with the platform's own exclusive
// create: the standard library's std::ios::noreplace is not to be relied on
// there (on Windows a wide path fails without an error, and Wine ignores the
// flag on a narrow one).

#include <expected>
#include <filesystem>
#include <string>

namespace vexmoril::platform {

enum class NewFile { Created, AlreadyExists };

// Creates `path` as an empty file that only this call made: AlreadyExists
// when anything of that name is there, the system's reason when the create
// fails otherwise. A created file has the permissions a new file gets.
std::expected<NewFile, std::string> create_new_file(const std::filesystem::path& path);

}  // namespace vexmoril::platform
