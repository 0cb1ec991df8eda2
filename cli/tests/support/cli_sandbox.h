#pragma once
// A user's corner of the machine for end-to-end runs of vexmoril-cli: its own
// APPDATA with vexmoril/config.toml, the login in the session's Secret
// Service, and the built program run as a child process.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace vexmoril::testing {

// The login every end-to-end run signs in with; the fakes expect it.
inline constexpr const char* kDemoUsername = "demo";
inline constexpr const char* kDemoPassword = "demo-password";

// Empty when the session's Secret Service can be used; otherwise why not.
// Under CI (CI set) a missing session bus is a failure of the run, not a skip.
std::string secret_service_unavailable_reason();

// Puts the demo login into the Secret Service under service "vexmoril".
void store_demo_credentials();
// Removes both entries of service "vexmoril" from the Secret Service.
void clear_credentials();

// Keeps what the Secret Service held under service "vexmoril" and puts it
// back at the end of the scope, so a run on a desktop session leaves the
// user's own login as it was.
class SavedCredentials {
 public:
  SavedCredentials();
  ~SavedCredentials();
  SavedCredentials(const SavedCredentials&) = delete;
  SavedCredentials& operator=(const SavedCredentials&) = delete;

 private:
  std::optional<std::string> username_;
  std::optional<std::string> password_;
};

class CliSandbox {
 public:
  CliSandbox();

  const std::filesystem::path& appdata() const { return appdata_.path(); }
  std::filesystem::path config_path() const { return appdata() / "vexmoril" / "config.toml"; }
  void write_config(const std::string& toml) const;

  // Runs vexmoril-cli with `args` (the program name is added), APPDATA set to
  // the sandbox and the debug switch off.
  ChildResult run(const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The same, left running for the caller to watch and wait for.
  std::unique_ptr<Child> start(const std::vector<std::string>& args) const;

 private:
  TemporaryDirectory appdata_;
};

// The lines of `text` that begin with `prefix`, each with its line end.
std::string lines_starting_with(const std::string& text, const std::string& prefix);

}  // namespace vexmoril::testing
