#pragma once
// Standard error caught for a test that reads it in many small parts: it goes
// to one file for as long as the tap lives, and take() gives what was written
// since the last take. Where a test reads thousands of parts this costs one
// file, where a capture per part (gtest's CaptureStderr) makes and removes a
// file each time, which is slow on Windows and slower still under Wine.

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vexmoril::testing {

namespace tap_detail {
#ifdef _WIN32
inline int dup(int fd) { return ::_dup(fd); }
inline int dup2(int from, int to) { return ::_dup2(from, to); }
inline int close(int fd) { return ::_close(fd); }
inline int fileno(std::FILE* file) { return ::_fileno(file); }
#else
inline int dup(int fd) { return ::dup(fd); }
inline int dup2(int from, int to) { return ::dup2(from, to); }
inline int close(int fd) { return ::close(fd); }
inline int fileno(std::FILE* file) { return ::fileno(file); }
#endif
}  // namespace tap_detail

class StderrTap {
 public:
  StderrTap() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("vexmoril-stderr-" + std::to_string(random()) + "-" + std::to_string(random()));
#ifdef _WIN32
    sink_ = _wfopen(path_.c_str(), L"w+b");
#else
    sink_ = std::fopen(path_.c_str(), "w+b");
#endif
    if (sink_ == nullptr) throw std::runtime_error("cannot open " + path_.string());
    std::fflush(stderr);
    saved_ = tap_detail::dup(2);
    tap_detail::dup2(tap_detail::fileno(sink_), 2);
  }
  ~StderrTap() {
    std::fflush(stderr);
    tap_detail::dup2(saved_, 2);
    tap_detail::close(saved_);
    std::fclose(sink_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;

  // What was written to standard error since the last take.
  std::string take() {
    std::fflush(stderr);
    std::string text;
    std::fseek(sink_, taken_, SEEK_SET);
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, sink_)) text.append(buffer, n);
    taken_ += static_cast<long>(text.size());
    return text;
  }

 private:
  std::filesystem::path path_;
  std::FILE* sink_ = nullptr;
  int saved_ = -1;
  long taken_ = 0;
};

}  // namespace vexmoril::testing
