#include "private_secret_service.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <gio/gio.h>

#include "filter_call_order.h"

extern char** environ;

namespace vexmoril::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr auto kStartLimit = 20s;

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

fs::path required_program(const std::string& name) {
  auto found = find_program(name);
  if (!found) throw std::runtime_error(name + " is not installed");
  return *found;
}

// A bus that serves this test alone: no service is ever started on demand, so
// a client that comes early gets an error instead of a second, locked keyring.
std::string bus_configuration(const fs::path& socket_dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" + socket_dir.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// A connection of the test's own to the bus at `address`, closed at the end
// of its scope.
class TestBusConnection {
 public:
  explicit TestBusConnection(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      const std::string why = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot reach the private bus: " + why);
    }
  }
  ~TestBusConnection() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  TestBusConnection(const TestBusConnection&) = delete;
  TestBusConnection& operator=(const TestBusConnection&) = delete;

  GDBusConnection* get() const { return connection_; }

  // Calls `method` and gives its reply; throws with the error's text.
  GVariant* call(const char* destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters, const char* reply_type,
                 std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, destination, path, interface, method, parameters,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(limit.count()), nullptr, &error);
    if (!reply) {
      const std::string why = std::string(method) + " failed: " + error->message;
      g_error_free(error);
      throw std::runtime_error(why);
    }
    return reply;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// Waits, on the bus at `address`, until `name` has an owner (or, when
// `owned` is false, until it has none).
bool wait_for_owner(const std::string& address, const char* name, std::chrono::milliseconds limit,
                    std::string* why, bool owned = true) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    TestBusConnection bus(address);
    while (std::chrono::steady_clock::now() < deadline) {
      GVariant* reply = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner",
                                 g_variant_new("(s)", name), "(b)", limit);
      gboolean has_owner = FALSE;
      g_variant_get(reply, "(b)", &has_owner);
      g_variant_unref(reply);
      if (static_cast<bool>(has_owner) == owned) return true;
      std::this_thread::sleep_for(10ms);
    }
  } catch (const std::runtime_error& error) {
    *why = error.what();
    return false;
  }
  *why = std::string(name) + (owned ? " did not appear on the private bus" : " stayed on the private bus");
  return false;
}

}  // namespace

// A daemon run for one test, in the foreground as its child: its standard
// input is fed from a text, its standard output is a pipe, its standard error
// a file. On Linux the kernel sends it SIGTERM when the test process ends, so
// even a test that crashes leaves none behind.
class PrivateSecretService::Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const ChildEnvironment& environment,
         const std::string& input, const fs::path& errors) {
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      if (!environment.set.contains(name)) env_texts.push_back(std::move(text));
    }
    for (const auto& [name, value] : environment.set) env_texts.push_back(name + "=" + value);
    std::vector<std::string> arg_texts = argv;
    arg_texts[0] = required_program(argv[0]).string();
    std::vector<char*> args, env;
    for (std::string& text : arg_texts) args.push_back(text.data());
    args.push_back(nullptr);
    for (std::string& text : env_texts) env.push_back(text.data());
    env.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
      close(in_pipe[0]);
      close(in_pipe[1]);
      throw std::runtime_error("pipe failed");
    }
    const int err_fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const long open_max = sysconf(_SC_OPEN_MAX);
    const int last_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    const pid_t parent = getpid();

    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
#ifdef __linux__
      prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
      if (getppid() != parent) _exit(127);
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      if (err_fd >= 0) dup2(err_fd, 2);
      for (int fd = 3; fd < last_fd; ++fd) close(fd);
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
    const int fork_error = errno;
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (err_fd >= 0) close(err_fd);
    if (pid_ < 0) {
      close(in_pipe[1]);
      close(out_pipe[0]);
      throw std::runtime_error(std::string("fork failed: ") + std::strerror(fork_error));
    }
    out_fd_ = out_pipe[0];
    // Written whole and closed, so that the daemon sees where its input ends.
    const char* data = input.data();
    std::size_t left = input.size();
    while (left > 0) {
      const ssize_t n = write(in_pipe[1], data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    close(in_pipe[1]);
  }

  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!reaped_within(5s)) {
        kill(pid_, SIGKILL);
        reaped_within(5s);
      }
    }
    if (out_fd_ >= 0) close(out_fd_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The first line of its standard output; none when it closed its output or
  // the wait ran out.
  std::optional<std::string> first_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    for (;;) {
      if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd poll_fd{out_fd_, POLLIN, 0};
      const int ready = poll(&poll_fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return std::nullopt;
      if (ready <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  bool reaped_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
};

std::string private_secret_service_unavailable_reason() {
  for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
    if (!find_program(program)) {
      return std::string(program) + " is not installed (scripts/install-deps.sh installs it)";
    }
  }
  return "";
}

PrivateSecretService::PrivateSecretService() {
  const fs::path config = home_.path() / "bus.conf";
  write_file(config, bus_configuration(home_.path()));
  bus_ = std::make_unique<Daemon>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                               "--print-address=1"},
      ChildEnvironment{}, "", home_.path() / "bus.err");
  auto address = bus_->first_line(kStartLimit);
  if (!address || address->empty()) {
    throw std::runtime_error("the private bus did not start: " + read_file(home_.path() / "bus.err"));
  }
  address_ = *address;
  fs::create_directories(home_.path() / "data");
  fs::create_directories(home_.path() / "run");
  fs::permissions(home_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  start_keyring(true);
}

void PrivateSecretService::start_keyring(bool unlocked) {
  ChildEnvironment keyring_environment = client_environment();
  keyring_environment.set["XDG_DATA_HOME"] = (home_.path() / "data").string();
  keyring_environment.set["XDG_RUNTIME_DIR"] = (home_.path() / "run").string();
  std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  // The password of a keyring that lives as long as the test, read from the
  // standard input: the first daemon makes the keyring with it.
  if (unlocked) argv.emplace_back("--unlock");
  keyring_ = std::make_unique<Daemon>(argv, keyring_environment, unlocked ? "throwaway" : "",
                                      home_.path() / "keyring.err");
  // The daemon serves only once it owns its name on the bus.
  std::string why;
  if (!wait_for_owner(address_, kSecretsName, kStartLimit, &why)) {
    throw std::runtime_error(why + ": " + read_file(home_.path() / "keyring.err"));
  }
}

// The name the keyring asks for its prompts (gcr's system prompter).
// Owning it on a connection that answers every call and never calls back
// keeps each prompt open.
class PrivateSecretService::SilentPrompter {
 public:
  explicit SilentPrompter(const std::string& address) : bus_(address) {
    filter_calls_.adding_filter();
    g_dbus_connection_add_filter(bus_.get(), &SilentPrompter::answer, this, nullptr);
    GVariant* reply = bus_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
                                "(u)", kStartLimit);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1) throw std::runtime_error("the prompter's name is taken on the private bus");
  }

  bool wait_for_call(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, limit, [&] { return calls_ > 0; });
  }

 private:
  // On GDBus's thread: an empty reply to each call, so that the keyring
  // takes the prompt as begun.
  static GDBusMessage* answer(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    auto* self = static_cast<SilentPrompter*>(data);
    self->filter_calls_.call_begins();
    {
      std::lock_guard lock(self->mutex_);
      ++self->calls_;
      self->called_.notify_all();
    }
    self->filter_calls_.call_ends();
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable called_;
  int calls_ = 0;
  FilterCallOrder filter_calls_;  // destroyed after the bus is closed
  TestBusConnection bus_;  // closed first, so that no call comes after the rest
};

// The members go in reverse order: the prompter, the keyring, then the bus,
// then the files.
PrivateSecretService::~PrivateSecretService() = default;

void PrivateSecretService::hold_prompts() { prompter_ = std::make_unique<SilentPrompter>(address_); }

bool PrivateSecretService::wait_for_prompt(std::chrono::milliseconds limit) {
  return prompter_ && prompter_->wait_for_call(limit);
}

void PrivateSecretService::stop_keyring() { keyring_.reset(); }

ChildEnvironment PrivateSecretService::client_environment() const {
  ChildEnvironment environment;
  environment.set["DBUS_SESSION_BUS_ADDRESS"] = address_;
  return environment;
}

void PrivateSecretService::store(const std::string& user, const std::string& secret) const {
  const ChildResult result =
      run_child({"secret-tool", "store", "--label=vexmoril " + user, "service", "vexmoril",
                 "username", user},
                client_environment(), 20s, secret);
  if (result.exit_status != 0) {
    throw std::runtime_error("secret-tool store failed: " + result.err);
  }
}

std::optional<std::string> PrivateSecretService::lookup(const std::string& user) const {
  const ChildResult result = run_child(
      {"secret-tool", "lookup", "service", "vexmoril", "username", user}, client_environment(), 20s);
  if (result.exit_status != 0) return std::nullopt;
  return result.out;
}

void PrivateSecretService::restart_locked() {
  stop_keyring();
  // The bus lets the old daemon's name go once it has seen the daemon leave;
  // the new one counts as started only when it owns the name.
  std::string why;
  if (!wait_for_owner(address_, kSecretsName, kStartLimit, &why, false)) throw std::runtime_error(why);
  start_keyring(false);
}

}  // namespace vexmoril::testing
