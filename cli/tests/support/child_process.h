#pragma once
// Runs programs the way a user does, for the end-to-end tests: a child process
// with its own arguments and environment, standard output and standard error
// captured apart, and its exit status.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexmoril::testing {

// The environment of a child: this process's own, with some variables set
// to a value and others removed.
struct ChildEnvironment {
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

struct ChildResult {
  int exit_status = -1;  // -1 when the child ended by a signal or was killed
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when dropped.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child whose standard output and standard error go to files, so that a
// test can watch its progress while it runs. Killed and reaped when dropped.
// On Windows the C library's text mode writes line ends as CR LF: what is
// read back has them as LF, as on POSIX systems.
class Child {
 public:
  // argv[0] is the program (a path, or a name looked up in PATH). Its
  // standard input holds `input`, and ends there. Throws std::runtime_error
  // when the program cannot be started.
  Child(const std::vector<std::string>& argv, const ChildEnvironment& environment,
        const std::string& input = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // What it has written so far.
  std::string out_so_far() const;
  std::string err_so_far() const;
  // Waits until its standard error holds `text`; false when it ended or the
  // wait ran out first.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout);
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for its end, killing it after `timeout`.
  ChildResult wait(std::chrono::milliseconds timeout);

 private:
  bool wait_for(const std::filesystem::path& file, const std::string& text,
                std::chrono::milliseconds timeout);

  // The platform's hold on the running child.
  struct Process;
  // Waits for the child's end until `deadline`; false while it still runs.
  bool reap(std::chrono::steady_clock::time_point deadline);
  void kill();

  std::unique_ptr<TemporaryDirectory> capture_;
  std::unique_ptr<Process> process_;
  std::optional<int> status_;
  bool signalled_ = false;
};

// Runs `argv` to its end, or kills it after `timeout`.
ChildResult run_child(const std::vector<std::string>& argv, const ChildEnvironment& environment,
                      std::chrono::milliseconds timeout, const std::string& input = "");

#ifndef _WIN32
// A child left running in the background (a fake server); killed and reaped
// when dropped. Its standard output is read line by line, its standard error
// goes where this process's goes.
class BackgroundChild {
 public:
  BackgroundChild(const std::vector<std::string>& argv, const ChildEnvironment& environment);
  ~BackgroundChild();
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  bool running() const { return pid_ > 0; }
  // The next line of its standard output (without the line end), or none when
  // it closed its output or the wait ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Ends it (SIGTERM, then SIGKILL) and returns its exit status.
  int stop();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};
#endif

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace vexmoril::testing
