// The credential store on Linux and other non-Windows systems: the freedesktop
// Secret Service on the session bus.
#ifndef _WIN32

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "credentials/credential_store.h"
#include "credentials/secret_service.h"

namespace vexmoril {

namespace {

// Items carry the generic schema's name, as other clients of the service
// write it; look-ups match on the two attributes alone, so that items made
// with `secret-tool store ... service vexmoril username password` are found
// too, and ours show up under `secret-tool lookup`.
constexpr const char* kSchemaAttribute = "xdg:schema";
constexpr const char* kGenericSchema = "org.freedesktop.Secret.Generic";

secret_service::Attributes entry_attributes(std::string_view service, std::string_view user) {
  return {{"service", std::string(service)}, {"username", std::string(user)}};
}

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<void> set_secret(std::string_view service, std::string_view user,
                                    std::string_view secret) override {
    auto attributes = entry_attributes(service, user);
    attributes.emplace_back(kSchemaAttribute, kGenericSchema);
    const std::string label = std::string(service) + " " + std::string(user);
    return with_client([&](secret_service::Client& client) {
      return client.store(label, attributes, secret);
    });
  }

  CredentialResult<std::string> get_secret(std::string_view service,
                                           std::string_view user) override {
    const auto attributes = entry_attributes(service, user);
    auto found = with_client([&](secret_service::Client& client) { return client.lookup(attributes); });
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      return std::unexpected(CredentialError{"no matching entry found in secure storage"});
    }
    return std::move(**found);
  }

 private:
  // Runs `operation` on the client of this process, which is opened on first
  // use and kept. A kept connection that has broken since (the service was
  // restarted, say) is replaced once.
  template <class Operation,
            class Value = typename std::invoke_result_t<Operation, secret_service::Client&>::value_type>
  CredentialResult<Value> with_client(Operation operation) {
    std::lock_guard lock(mutex_);
    for (bool retried = false;; retried = true) {
      const bool kept = client_ != nullptr;
      if (!client_) {
        auto opened = secret_service::Client::open();
        if (!opened) return std::unexpected(CredentialError{opened.error().text()});
        client_ = std::move(*opened);
      }
      auto result = operation(*client_);
      if (!result && !result.error().is_reply()) {
        client_.reset();
        if (kept && !retried) continue;
      }
      if (!result) return std::unexpected(CredentialError{result.error().text()});
      if constexpr (std::is_void_v<Value>) {
        return {};
      } else {
        return std::move(*result);
      }
    }
  }

  std::mutex mutex_;
  std::unique_ptr<secret_service::Client> client_;
};

}  // namespace

std::shared_ptr<CredentialStore> platform_credential_store() {
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace vexmoril

#endif  // _WIN32
