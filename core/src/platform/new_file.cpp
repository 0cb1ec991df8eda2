/*
 * Creates a file with the system's own exclusive create call, closes it at once, and sorts
 * failures into an existing name or the system's message for any other error.
 */
#include "platform/new_file.h"

#include <system_error>

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace vexmoril::platform {

std::expected<NewFile, std::string> create_new_file(const std::filesystem::path& path) {
#ifdef _WIN32
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Either code means the name is already taken.
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return NewFile::AlreadyExists;
    return std::unexpected(std::system_category().message(static_cast<int>(error)));
  }
  CloseHandle(file);
#else
  // O_CREAT with O_EXCL fails with EEXIST on any existing name, even a dangling symlink; 0666 is
  // narrowed by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) return NewFile::AlreadyExists;
    return std::unexpected(std::generic_category().message(error));
  }
  ::close(fd);
#endif
  return NewFile::Created;
}

}  // namespace vexmoril::platform
