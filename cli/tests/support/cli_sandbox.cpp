#include "cli_sandbox.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "credentials/credential_store.h"

#ifndef VEXMORIL_CLI_PATH
#error "VEXMORIL_CLI_PATH names the built program"
#endif

namespace vexmoril::testing {

std::string secret_service_unavailable_reason() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    return "DBUS_SESSION_BUS_ADDRESS is not set, so there is no Secret Service; run the suite "
           "through scripts/test.sh";
  }
  return "";
}

void store_demo_credentials() {
  for (const auto& [user, secret] :
       {std::pair{"username", kDemoUsername}, std::pair{"password", kDemoPassword}}) {
    auto entry = credential_entry(user);
    if (!entry) throw std::runtime_error("credential store: " + entry.error().message);
    auto stored = entry->set_password(secret);
    if (!stored) throw std::runtime_error("credential store: " + stored.error().message);
  }
}

void clear_credentials() {
  for (const char* user : {"username", "password"}) {
    run_child({"secret-tool", "clear", "service", "vexmoril", "username", user}, {},
              std::chrono::seconds(10));
  }
}

namespace {

std::optional<std::string> stored_secret(const char* user) {
  auto entry = credential_entry(user);
  if (!entry) return std::nullopt;
  auto secret = entry->get_password();
  return secret ? std::optional<std::string>(*secret) : std::nullopt;
}

void restore_secret(const char* user, const std::optional<std::string>& secret) {
  if (!secret) {
    run_child({"secret-tool", "clear", "service", "vexmoril", "username", user}, {},
              std::chrono::seconds(10));
  } else if (auto entry = credential_entry(user)) {
    (void)entry->set_password(*secret);
  }
}

}  // namespace

SavedCredentials::SavedCredentials()
    : username_(stored_secret("username")), password_(stored_secret("password")) {}

SavedCredentials::~SavedCredentials() {
  restore_secret("username", username_);
  restore_secret("password", password_);
}

CliSandbox::CliSandbox() = default;

void CliSandbox::write_config(const std::string& toml) const { write_file(config_path(), toml); }

std::unique_ptr<Child> CliSandbox::start(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{VEXMORIL_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildEnvironment environment;
  environment.set["APPDATA"] = appdata().string();
  environment.unset = {"VEXMORIL_DEBUG"};
  return std::make_unique<Child>(argv, environment);
}

ChildResult CliSandbox::run(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) const {
  return start(args)->wait(timeout);
}

std::string lines_starting_with(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line, selected;
  while (std::getline(lines, line)) {
    if (line.starts_with(prefix)) selected += line + "\n";
  }
  return selected;
}

}  // namespace vexmoril::testing
