#pragma once
// A Secret Service of one test's own: a private session bus with an unlocked,
// throwaway keyring on it. The program under test and the test's own look-ups
// reach this keyring only, so tests run side by side and a user's keyring is
// never touched. On Windows the store is the user's Credential Manager
// (private_secret_service_windows.cpp).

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

 private:
  class Daemon;

  ChildEnvironment client_environment() const;

  TemporaryDirectory home_;
  std::unique_ptr<Daemon> bus_;
  std::unique_ptr<Daemon> keyring_;
  std::string address_;
};

}  // namespace vexmoril::testing
