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
    const std::string service_text(service), user_text(user);
    const std::string label = service_text + " " + user_text;
    // Stored with its length: a secret may hold any character, U+0000 too,
    // which a C string would cut off.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
        "service", service_text.c_str(), "username", user_text.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || error) return std::unexpected(take_error(error));
    return {};
  }

  CredentialResult<std::string> get_secret(std::string_view service,
                                           std::string_view user) override {
    const std::string service_text(service), user_text(user);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        item_schema(), nullptr, &error, "service", service_text.c_str(), "username",
        user_text.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return std::unexpected(take_error(error));
    }
    if (!value) {
      return std::unexpected(CredentialError{"no matching entry found in secure storage"});
    }
    gsize length = 0;
    const gchar* secret = secret_value_get(value, &length);
    std::string result(secret, length);
    // libsecret keeps the value in memory it wipes when the value is freed.
    secret_value_unref(value);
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
