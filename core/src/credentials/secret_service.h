#pragma once
// A client of the freedesktop Secret Service (the keyring daemon on the
// user's session bus): find a secret by its attributes, store one. Secrets
// cross the bus encrypted with a key agreed for the session (Diffie-Hellman
// on the 1024-bit IKE group, HKDF-SHA256, AES-128-CBC), unless the service
// offers only plain transfer. Unix only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "credentials/dbus_connection.h"

namespace vexmoril::secret_service {

using Attributes = std::vector<std::pair<std::string, std::string>>;
using dbus::CallError;
template <class T>
using Result = dbus::CallResult<T>;

class SessionKey;

class Client {
 public:
  // Connects to the session bus and opens a session with the service.
  static Result<std::unique_ptr<Client>> open(dbus::ConnectionOptions options = {});
  // Opens a session over a connection made elsewhere.
  static Result<std::unique_ptr<Client>> open(std::unique_ptr<dbus::Connection> connection);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The secret of the first item that carries all of `attributes` (an
  // unlocked one first; a locked one is unlocked, which may ask the user), or
  // none when no item does.
  Result<std::optional<std::string>> lookup(const Attributes& attributes);

  // Stores `secret` under `label` and exactly these attributes in the default
  // collection, replacing an item with the same attributes; makes the default
  // collection when there is none.
  Result<void> store(std::string_view label, const Attributes& attributes,
                     std::string_view secret);

 private:
  explicit Client(std::unique_ptr<dbus::Connection> connection);
  Result<void> open_session();
  Result<dbus::Message> call(std::string path, std::string interface, std::string member,
                             std::vector<dbus::Value> body);
  // Runs a prompt the service asked for; gives its result, or none when the
  // user dismissed it.
  Result<std::optional<dbus::Value>> prompt(const std::string& path);
  Result<void> create_item(const std::string& collection, std::string_view label,
                           const Attributes& attributes, std::string_view secret);

  std::unique_ptr<dbus::Connection> connection_;
  std::string session_path_;
  std::unique_ptr<SessionKey> key_;  // none for plain transfer
};

}  // namespace vexmoril::secret_service
