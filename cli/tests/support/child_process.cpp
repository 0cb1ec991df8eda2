/*
 * Holds the half of Child that does not depend on the platform, plus the temporary-directory and
 * file helpers. Each child's standard input, output and error live as files named stdin, stdout
 * and stderr in the child's own TemporaryDirectory. The output files are read back on demand and
 * polled for expected text. wait() assembles a ChildResult after the platform's reap() has set
 * status_, or after kill() when the timeout runs out. Construction, reap and kill are defined per
 * platform; this code only relies on status_ being set once the child has ended.
 */
#include "child_process.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexmoril::testing {
namespace {

namespace fs = std::filesystem;

// What the child wrote to `file`; on Windows its text-mode line ends (CR LF)
// as LF.
std::string captured(const fs::path& file) {
  // A file the child has not yet created reads as an empty string.
  std::string text = read_file(file);
#ifdef _WIN32
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly followed by LF is dropped; a lone CR, or a CR at the very end, is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines.push_back(text[i]);
  }
  text = std::move(lines);
#endif
  return text;
}

}  // namespace

std::string Child::out_so_far() const { return captured(capture_->path() / "stdout"); }
std::string Child::err_so_far() const { return captured(capture_->path() / "stderr"); }

bool Child::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(capture_->path() / "stderr", text, timeout);
}

bool Child::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(capture_->path() / "stdout", text, timeout);
}

bool Child::wait_for(const fs::path& file, const std::string& text,
                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Text that is already present returns true before any reaping.
    if (captured(file).find(text) != std::string::npos) return true;
    // Reaping with a deadline of now only checks, without waiting, so a child that has ended stops
    // the polling.
    if (!status_) reap(std::chrono::steady_clock::now());
    if (status_ || std::chrono::steady_clock::now() >= deadline) {
      // One last read after the end or the deadline catches text written just before the child
      // exited.
      return captured(file).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChildResult Child::wait(std::chrono::milliseconds timeout) {
  ChildResult result;
  // A child already reaped is not waited for again. On timeout it is killed and given 5 more
  // seconds to be reaped.
  if (!status_ && !reap(std::chrono::steady_clock::now() + timeout)) {
    result.timed_out = true;
    kill();
    reap(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  // -1 when a signal ended the child, or when even the kill was not reaped.
  result.exit_status = signalled_ || !status_ ? -1 : *status_;
  result.out = out_so_far();
  result.err = err_so_far();
  return result;
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildEnvironment& environment,
                      std::chrono::milliseconds timeout, const std::string& input) {
  // The temporary Child is destroyed after wait has set its status, so its destructor has nothing
  // left to kill.
  return Child(argv, environment, input).wait(timeout);
}

TemporaryDirectory::TemporaryDirectory() {
  std::random_device random;
  // Up to 100 random names are tried; create_directory returns false when a name already exists
  // and throws on other failures.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("vexmoril-cli-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps CR bytes, which captured() handles itself.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  // Missing parent directories are created, and an existing file is truncated.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace vexmoril::testing
