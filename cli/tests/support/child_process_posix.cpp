// Child processes on POSIX systems: posix_spawn, waitpid and signals.
#ifndef _WIN32

#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The environment of this process, which is copied into each child's.
extern char** environ;

namespace vexmoril::testing {
namespace {

namespace fs = std::filesystem;

// Owned copies of the texts execve wants, with the pointer arrays into them.
struct Strings {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  // The pointers are rebuilt on each call and end with nullptr, as execve needs; they stay valid
  // only while texts is unchanged.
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
    // A variable named in set is dropped here and appended below with its new value; for example,
    // an inherited HOME=/home/u with set {HOME: /tmp/x} ends as HOME=/tmp/x at the end of the
    // list.
    if (environment.set.contains(name)) continue;
    bool removed = false;
    // An entry with no '=' takes its whole text as its name.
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
  // posix_spawnp looks argv[0] up in PATH and returns its error code instead of setting errno, so
  // rc goes to strerror.
  const int rc = posix_spawnp(&pid, argv.at(0).c_str(), actions, nullptr, args.data(), env.data());
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for the child until the deadline; -2 while it still runs.
int wait_until(int pid, std::chrono::steady_clock::time_point deadline, bool* signalled) {
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll, repeated every 5ms until the deadline.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      *signalled = !WIFEXITED(status);
      // A child that did not exit normally, for example one killed by a signal, reports -1 with
      // *signalled set.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // EINTR retries; any other waitpid error, such as the child already being reaped, gives -1.
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

struct Child::Process {
  pid_t pid = -1;
};

Child::Child(const std::vector<std::string>& argv, const ChildEnvironment& environment,
             const std::string& input)
    : capture_(std::make_unique<TemporaryDirectory>()), process_(std::make_unique<Process>()) {
  const fs::path in_path = capture_->path() / "stdin";
  const fs::path out_path = capture_->path() / "stdout";
  const fs::path err_path = capture_->path() / "stderr";
  // The input is written to a file before spawning, so the child's standard input ends where the
  // input does.
  write_file(in_path, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The three descriptors are opened in the child; output and error are truncated and created with
  // mode 0600.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The file actions are destroyed on both the success path and the throwing path.
  try {
    process_->pid = spawn(argv, environment, &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // A child that was already reaped, or never started, is left alone.
  if (!status_ && process_->pid > 0) {
    kill();
    reap(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
}

bool Child::reap(std::chrono::steady_clock::time_point deadline) {
  const int status = wait_until(process_->pid, deadline, &signalled_);
  // -2 means the child is still running, so status_ stays empty.
  if (status == -2) return false;
  status_ = status;
  return true;
}

void Child::kill() { ::kill(process_->pid, SIGKILL); }

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv,
                                 const ChildEnvironment& environment) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except where dup2 places the write end on
  // descriptor 1; dup2 gives that copy no close-on-exec flag.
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
  // The parent closes its write end, so reading sees the end of the file once the child's output
  // closes.
  close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
}

BackgroundChild::~BackgroundChild() { stop(); }

std::optional<std::string> BackgroundChild::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Whole lines are handed out from pending_ first, across calls.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Once the pipe is closed, only buffered whole lines are returned; a last line without a line
    // end is never returned.
    if (out_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd poll_fd{out_fd_, POLLIN, 0};
    // A poll that times out or is interrupted loops back, and the time left is computed again.
    if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    // The end of the file or a read error closes the pipe.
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
    // SIGTERM gets 3 seconds, then SIGKILL gets 3 more; -2 means the child was still running after
    // both.
    status = wait_until(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(3), &signalled);
    if (status == -2) {
      kill(pid_, SIGKILL);
      status = wait_until(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(3), &signalled);
    }
    // pid_ is cleared, so a second call, such as the destructor's after an explicit stop, only
    // returns -1.
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  return status;
}

}  // namespace vexmoril::testing

#endif  // _WIN32
