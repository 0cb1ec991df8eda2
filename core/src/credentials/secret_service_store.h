#pragma once
// The credential store on Linux and other non-Windows systems: the freedesktop
// Secret Service on the session bus, through libsecret. One item per service
// and user name, found by the attributes "service" and "username" whatever
// else an item carries, so that items made with
// `secret-tool store ... service vexmoril username password` are found and
// replaced, and ours show up under `secret-tool lookup`.
#ifndef _WIN32

#include <chrono>
#include <memory>

#include "credentials/credential_store.h"

namespace vexmoril {

// How long the session bus and the Secret Service have to answer a look-up or
// a store: GDBus's own default call time-out, under which each of libsecret's
// calls runs too (so a longer bound still ends a single unanswered call after
// 25 s). A prompt the service shows (to unlock a keyring, say) stops the
// clock: that wait is the user's, and the bound starts again after it.
inline constexpr std::chrono::milliseconds kSecretServiceRequestTimeout{25'000};

// The service is the one libsecret reaches: org.freedesktop.secrets on the
// session bus, or the name in SECRET_SERVICE_BUS_NAME when that is set.
struct SecretServiceOptions {
  std::chrono::milliseconds request_timeout = kSecretServiceRequestTimeout;
};

// A store of its own, with its own connection state; platform_credential_store
// gives the one the program uses, with the default options.
std::shared_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options = {});

}  // namespace vexmoril

#endif  // _WIN32
