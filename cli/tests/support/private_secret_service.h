#pragma once
// A Secret Service of one test's own: a private session bus with a throwaway
// keyring on it, unlocked unless the test restarts it locked, and no prompter
// unless the test adds one. The program under test and the test's own
// look-ups reach this keyring only, so tests run side by side and a user's
// keyring is never touched. On Windows the store is the user's Credential
// Manager (private_secret_service_windows.cpp).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace vexmoril::testing {

// Empty when the programs it needs (dbus-daemon, gnome-keyring-daemon,
// secret-tool) are installed; otherwise what is missing.
std::string private_secret_service_unavailable_reason();

class PrivateSecretService {
 public:
  // Starts the bus and the keyring and waits until the keyring serves.
  // Throws std::runtime_error when either does not come up.
  PrivateSecretService();
  // Stops both and removes their files. The kernel stops them as well when
  // the test process dies without getting here.
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // The bus address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& bus_address() const { return address_; }

  // The entry of service "vexmoril" and `user`, through secret-tool.
  void store(const std::string& user, const std::string& secret) const;
  std::optional<std::string> lookup(const std::string& user) const;

#ifndef _WIN32
  // The Secret Service's own states (the Credential Manager has neither a
  // lock nor prompts).

  // Stops the keyring and starts it again on the same files without its
  // password, as a session whose login did not unlock it does: its keyring
  // is locked. Without a prompter (see hold_prompts) it stays locked.
  void restart_locked();

  // From now on a prompter that never answers takes the keyring's prompts:
  // each stays open.
  void hold_prompts();
  // Waits until the keyring has opened a prompt (after hold_prompts).
  bool wait_for_prompt(std::chrono::milliseconds limit);
  // Stops the keyring; the bus stays.
  void stop_keyring();
#endif

 private:
  class Daemon;
  class SilentPrompter;

  ChildEnvironment client_environment() const;
#ifndef _WIN32
  // Starts the keyring daemon on the test's files; `unlocked` gives it the
  // keyring's password (and makes the keyring the first time).
  void start_keyring(bool unlocked);
#endif

  TemporaryDirectory home_;
  std::unique_ptr<Daemon> bus_;
  std::unique_ptr<Daemon> keyring_;
  std::string address_;
#ifndef _WIN32
  std::unique_ptr<SilentPrompter> prompter_;
#endif
};

}  // namespace vexmoril::testing
