#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vexmoril::testing {
namespace {

namespace fs = std::filesystem;

// Owned copies of the texts execve wants, with the pointer arrays into them.
struct Strings {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  char** data() {
    pointers.clear();
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

Strings environment_for(const ChildEnvironment& environment) {
  Strings env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (environment.set.contains(name)) continue;
    bool removed = false;
    for (const std::string& unset : environment.unset) removed = removed || unset == name;
    if (!removed) env.texts.push_back(std::move(text));
  }
  for (const auto& [name, value] : environment.set) env.texts.push_back(name + "=" + value);
  return env;
}

int spawn(const std::vector<std::string>& argv, const ChildEnvironment& environment,
          posix_spawn_file_actions_t* actions) {
  Strings args{argv, {}};
  Strings env = environment_for(environment);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv.at(0).c_str(), actions, nullptr, args.data(), env.data());
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for the child until the deadline; -2 while it still runs.
int wait_until(int pid, std::chrono::steady_clock::time_point deadline, bool* signalled) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      *signalled = !WIFEXITED(status);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildEnvironment& environment,
             const std::string& input)
    : capture_(std::make_unique<TemporaryDirectory>()) {
  const fs::path in_path = capture_->path() / "stdin";
  const fs::path out_path = capture_->path() / "stdout";
  const fs::path err_path = capture_->path() / "stderr";
  write_file(in_path, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  try {
    pid_ = spawn(argv, environment, &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    bool signalled = false;
    wait_until(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5), &signalled);
  }
}

std::string Child::out_so_far() const { return read_file(capture_->path() / "stdout"); }
std::string Child::err_so_far() const { return read_file(capture_->path() / "stderr"); }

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
    if (read_file(file).find(text) != std::string::npos) return true;
    if (!status_) {
      const int status = wait_until(pid_, std::chrono::steady_clock::now(), &signalled_);
      if (status != -2) status_ = status;
    }
    if (status_ || std::chrono::steady_clock::now() >= deadline) {
      return read_file(file).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChildResult Child::wait(std::chrono::milliseconds timeout) {
  ChildResult result;
  if (!status_) {
    int status = wait_until(pid_, std::chrono::steady_clock::now() + timeout, &signalled_);
    if (status == -2) {
      result.timed_out = true;
      kill(pid_, SIGKILL);
      status = wait_until(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5), &signalled_);
    }
    status_ = status;
  }
  result.exit_status = signalled_ ? -1 : *status_;
  result.out = read_file(capture_->path() / "stdout");
  result.err = err_so_far();
  return result;
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildEnvironment& environment,
                      std::chrono::milliseconds timeout, const std::string& input) {
  return Child(argv, environment, input).wait(timeout);
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv,
                                 const ChildEnvironment& environment) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  try {
    pid_ = spawn(argv, environment, &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
}

BackgroundChild::~BackgroundChild() { stop(); }

std::optional<std::string> BackgroundChild::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd poll_fd{out_fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

int BackgroundChild::stop() {
  int status = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool signalled = false;
    status = wait_until(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(3), &signalled);
    if (status == -2) {
      kill(pid_, SIGKILL);
      status = wait_until(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(3), &signalled);
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  return status;
}

TemporaryDirectory::TemporaryDirectory() {
  std::random_device random;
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
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace vexmoril::testing
