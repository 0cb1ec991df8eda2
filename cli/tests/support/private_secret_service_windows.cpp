// On Windows the program keeps its login in the user's Credential Manager,
// which has no private instance to start: the tests use the user's own (the
// test command runs them in a Wine prefix of its own). Every run stores the
// same demo login, so runs side by side never disagree about it.
#ifdef _WIN32

#include <stdexcept>

#include "credentials/credential_store.h"
#include "private_secret_service.h"

namespace vexmoril::testing {

class PrivateSecretService::Daemon {};

std::string private_secret_service_unavailable_reason() { return ""; }

PrivateSecretService::PrivateSecretService() = default;
PrivateSecretService::~PrivateSecretService() = default;

ChildEnvironment PrivateSecretService::client_environment() const { return {}; }

void PrivateSecretService::store(const std::string& user, const std::string& secret) const {
  if (auto stored = platform_credential_store()->set_secret(kCredentialService, user, secret); !stored) {
    throw std::runtime_error("the Credential Manager refused the entry: " + stored.error().message);
  }
}

std::optional<std::string> PrivateSecretService::lookup(const std::string& user) const {
  auto secret = platform_credential_store()->get_secret(kCredentialService, user);
  if (!secret) return std::nullopt;
  return *secret;
}

}  // namespace vexmoril::testing

#endif  // _WIN32
