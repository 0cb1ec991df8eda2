// The credential store on Linux and other non-Windows systems: the freedesktop
// Secret Service, reached through libsecret.
#ifndef _WIN32

#include <string>

#include <libsecret/secret.h>

#include "credentials/credential_store.h"

namespace vexmoril {

namespace {

// The generic schema, matched on attributes only, so that items made with
// `secret-tool store ... service vexmoril username password` are found too,
// and ours show up under `secret-tool lookup`.
const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

CredentialError take_error(GError* error) {
  CredentialError result{error && error->message ? error->message : "unknown secure storage error"};
  if (error) g_error_free(error);
  return result;
}

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<void> set_secret(std::string_view service, std::string_view user,
                                    std::string_view secret) override {
    const std::string service_text(service), user_text(user), secret_text(secret);
    const std::string label = service_text + " " + user_text;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(), nullptr,
        &error, "service", service_text.c_str(), "username", user_text.c_str(), nullptr);
    if (!stored || error) return std::unexpected(take_error(error));
    return {};
  }

  CredentialResult<std::string> get_secret(std::string_view service,
                                           std::string_view user) override {
    const std::string service_text(service), user_text(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(item_schema(), nullptr, &error, "service",
                                                service_text.c_str(), "username",
                                                user_text.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return std::unexpected(take_error(error));
    }
    if (!secret) {
      return std::unexpected(CredentialError{"no matching entry found in secure storage"});
    }
    std::string result(secret);
    // Wipes the copy libsecret handed out before freeing it.
    secret_password_free(secret);
    return result;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> platform_credential_store() {
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace vexmoril

#endif  // _WIN32
