/*
 * Builds the command line and environment for end-to-end runs of the built program and starts it
 * as a child process. The constructor makes an APPDATA folder with a non-ASCII name inside a
 * temporary directory, and sets a bus address at a socket path in the sandbox that is never
 * created. use() swaps in a private Secret Service bus, and start() reads the address at launch,
 * so use() must come before start() to take effect.
 */
#include "cli_sandbox.h"

#include <sstream>

#ifdef _WIN32
#include "platform/paths.h"
#endif

#ifndef VEXMORIL_CLI_PATH
#error "VEXMORIL_CLI_PATH names the built program"
#endif

namespace vexmoril::testing {

namespace {

std::string cli_program() {
#ifdef _WIN32
  // Built beside the test program; the build names it by its file name, as
  // the build machine's paths need not be the paths the tests run with.
  return (platform::program_folder() / VEXMORIL_CLI_PATH).string();
#else
  return VEXMORIL_CLI_PATH;
#endif
}

}  // namespace

void store_demo_credentials(const PrivateSecretService& service) {
  service.store("username", kDemoUsername);
  service.store("password", kDemoPassword);
}

CliSandbox::CliSandbox()
    : appdata_path_(appdata_.path() / std::filesystem::path(u8"Zo\u00eb \u96ea")),
      bus_address_("unix:path=" + (appdata_.path() / "no-session-bus").string()) {
  std::filesystem::create_directories(appdata_path_);
}

void CliSandbox::write_config(const std::string& toml) const { write_file(config_path(), toml); }

void CliSandbox::use(const PrivateSecretService& service) { bus_address_ = service.bus_address(); }

std::unique_ptr<Child> CliSandbox::start(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{cli_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildEnvironment environment;
  // The u8string's bytes are copied unchanged, so APPDATA carries UTF-8; the Windows child code
  // turns it back into UTF-16 with MultiByteToWideChar(CP_UTF8).
  const std::u8string folder = appdata().u8string();
  environment.set["APPDATA"] = std::string(folder.begin(), folder.end());
  environment.set["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  // Unset rather than set empty, so the child sees no such variable at all.
  environment.unset = {"VEXMORIL_DEBUG"};
  return std::make_unique<Child>(argv, environment);
}

ChildResult CliSandbox::run(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) const {
  // The temporary Child is destroyed as soon as wait returns; on Windows its destructor kills and
  // reaps a child that has no status yet.
  return start(args)->wait(timeout);
}

std::string lines_starting_with(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line, selected;
  while (std::getline(lines, line)) {
    // getline drops the '\n', so it is added back; a last line without one still gets one, and a
    // '\r' from CRLF text stays.
    if (line.starts_with(prefix)) selected += line + "\n";
  }
  return selected;
}

}  // namespace vexmoril::testing
