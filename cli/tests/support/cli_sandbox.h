#pragma once
// A user's corner of the machine for end-to-end runs of vexmoril-cli: its own
// APPDATA with vexmoril/config.toml, its own session bus (or none), and the
// built program run as a child process.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "private_secret_service.h"

namespace vexmoril::testing {

// The login every end-to-end run signs in with; the fakes expect it.
inline constexpr const char* kDemoUsername = "demo";
inline constexpr const char* kDemoPassword = "demo-password";

// Puts the demo login into `service` under service "vexmoril".
void store_demo_credentials(const PrivateSecretService& service);

class CliSandbox {
 public:
  CliSandbox();

  // A user folder named outside ASCII (and outside a Western code page), as
  // many are: the program must find its configuration there all the same.
  const std::filesystem::path& appdata() const { return appdata_path_; }
  std::filesystem::path config_path() const { return appdata() / "vexmoril" / "config.toml"; }
  void write_config(const std::string& toml) const;

  // From now on the program reaches the Secret Service on `service`'s bus.
  // Until then it has a session bus address that leads nowhere, so that no
  // run can touch a keyring of the machine.
  void use(const PrivateSecretService& service);

  // Runs vexmoril-cli with `args` (the program name is added), APPDATA set to
  // the sandbox and the debug switch off.
  ChildResult run(const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The same, left running for the caller to watch and wait for.
  std::unique_ptr<Child> start(const std::vector<std::string>& args) const;

 private:
  TemporaryDirectory appdata_;
  std::filesystem::path appdata_path_;
  std::string bus_address_;
};

// The lines of `text` that begin with `prefix`, each with its line end.
std::string lines_starting_with(const std::string& text, const std::string& prefix);

}  // namespace vexmoril::testing
