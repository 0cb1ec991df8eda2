// On Windows the program keeps its login in the user's Credential Manager,
// which has no private instance to start: the tests use the user's own (the
// test command runs them in a Wine prefix of its own). Every run stores the
// same demo login, so runs side by side never disagree about it; where the
// store holds another login of the program's, a user's own, the runs do not
// start rather than replace it.
#ifdef _WIN32

#include <stdexcept>

#include "cli_sandbox.h"
#include "credentials/credential_store.h"
#include "private_secret_service.h"

namespace vexmoril::testing {

class PrivateSecretService::Daemon {};

std::string private_secret_service_unavailable_reason() {
  const auto store = platform_credential_store();
  const auto user = store->get_secret(kCredentialService, "username");
  const auto password = store->get_secret(kCredentialService, "password");
  if ((user && *user != kDemoUsername) || (password && *password != kDemoPassword)) {
    return "the Credential Manager holds a login of the program's other than the tests' demo "
           "login, which the runs would replace";
  }
  return "";
}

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
