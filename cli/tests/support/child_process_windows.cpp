// Child processes on Windows: CreateProcessW with a command line quoted as
// the C library splits it again, a UTF-16 environment block, and standard
// handles on files.
#ifdef _WIN32

#include "child_process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <system_error>

namespace vexmoril::testing {
namespace {

namespace fs = std::filesystem;

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// One argument as CommandLineToArgvW and the C library read it back: quoted
// when it holds blanks or quotes (or is empty), with the backslashes before a
// quote doubled.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Environment names are compared without regard to case on Windows.
bool same_name(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(x) == std::towupper(y);
         });
}

// This process's environment with the changes made, as CreateProcessW takes
// it: NAME=VALUE entries, each ended by a NUL, and one more NUL at the end.
std::wstring environment_block(const ChildEnvironment& environment) {
  std::vector<std::wstring> changed;
  for (const auto& [name, value] : environment.set) changed.push_back(wide(name));
  for (const std::string& name : environment.unset) changed.push_back(wide(name));

  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      // Entries of the drives' current folders ("=C:=C:\...") start with '='.
      const std::wstring name = text.substr(0, text.find(L'=', 1));
      const bool replaced = std::any_of(changed.begin(), changed.end(),
                                        [&](const std::wstring& other) { return same_name(name, other); });
      if (!replaced) block += text + L'\0';
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : environment.set) block += wide(name) + L'=' + wide(value) + L'\0';
  block += L'\0';
  return block;
}

std::string last_error_text() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}

// A file handle the child inherits as one of its standard handles.
class InheritedFile {
 public:
  InheritedFile(const fs::path& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handle_ = CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                          write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot open " + path.string() + ": " + last_error_text());
    }
  }
  ~InheritedFile() { CloseHandle(handle_); }
  InheritedFile(const InheritedFile&) = delete;
  InheritedFile& operator=(const InheritedFile&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

struct Child::Process {
  HANDLE handle = nullptr;
  ~Process() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

Child::Child(const std::vector<std::string>& argv, const ChildEnvironment& environment,
             const std::string& input)
    : capture_(std::make_unique<TemporaryDirectory>()), process_(std::make_unique<Process>()) {
  const fs::path in_path = capture_->path() / "stdin";
  write_file(in_path, input);
  const InheritedFile in(in_path, false);
  const InheritedFile out(capture_->path() / "stdout", true);
  const InheritedFile err(capture_->path() / "stderr", true);

  std::wstring command_line;
  for (const std::string& argument : argv) append_argument(command_line, wide(argument));
  std::wstring block = environment_block(environment);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                      &startup, &info)) {
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + last_error_text());
  }
  CloseHandle(info.hThread);
  process_->handle = info.hProcess;
}

Child::~Child() {
  if (!status_) {
    kill();
    reap(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
}

bool Child::reap(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const DWORD wait = static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
  if (WaitForSingleObject(process_->handle, wait) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (!GetExitCodeProcess(process_->handle, &code)) code = 0xFFFFFFFF;
  // A program that crashed ends with the exception's status (0xC0000005 and
  // the like), as a POSIX program ends by a signal.
  signalled_ = signalled_ || code >= 0xC0000000;
  status_ = static_cast<int>(code);
  return true;
}

void Child::kill() {
  TerminateProcess(process_->handle, 0xC000013A);  // as Ctrl+C ends a console program
  signalled_ = true;
}

}  // namespace vexmoril::testing

#endif  // _WIN32
