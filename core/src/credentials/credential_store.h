#pragma once
// Secrets kept by the operating system's credential store, one entry per
// service and user name. The platform store sits behind a small interface so
// tests can put an in-memory store in its place.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexmoril {

// Every entry of this program lives under this service name.
inline constexpr std::string_view kCredentialService = "vexmoril";

// A failure of the credential store, carried as the store's own text.
struct CredentialError {
  std::string message;
  bool operator==(const CredentialError&) const = default;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// A place secrets are kept: the Secret Service, the Windows Credential
// Manager, or memory.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialResult<void> set_secret(std::string_view service, std::string_view user,
                                            std::string_view secret) = 0;
  virtual CredentialResult<std::string> get_secret(std::string_view service,
                                                   std::string_view user) = 0;
};

// One entry of a store: a service and a user name.
class CredentialEntry {
 public:
  CredentialEntry(std::shared_ptr<CredentialStore> store, std::string service, std::string user)
      : store_(std::move(store)), service_(std::move(service)), user_(std::move(user)) {}

  CredentialResult<void> set_password(std::string_view secret) const {
    return store_->set_secret(service_, user_, secret);
  }
  CredentialResult<std::string> get_password() const { return store_->get_secret(service_, user_); }

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  std::shared_ptr<CredentialStore> store_;
  std::string service_;
  std::string user_;
};

// The entry of service "vexmoril" and `user` ("username" or "password") in the
// store in use: the override when one is set, else the platform's store.
CredentialResult<CredentialEntry> credential_entry(std::string_view user);

// The platform's store: the Secret Service on Linux, the Windows Credential
// Manager on Windows.
std::shared_ptr<CredentialStore> platform_credential_store();

// Replaces the store that credential_entry opens, for the whole process;
// nullptr goes back to the platform's store. Meant for tests.
void set_credential_store_override(std::shared_ptr<CredentialStore> store);

// Sets the override for one scope and puts the previous one back at its end.
class ScopedCredentialStore {
 public:
  explicit ScopedCredentialStore(std::shared_ptr<CredentialStore> store);
  ~ScopedCredentialStore();
  ScopedCredentialStore(const ScopedCredentialStore&) = delete;
  ScopedCredentialStore& operator=(const ScopedCredentialStore&) = delete;

 private:
  std::shared_ptr<CredentialStore> previous_;
};

// A store in memory, for tests. It can be told to refuse an operation for a
// user name, so callers' failure paths can be exercised.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Operation { Set, Get };

  CredentialResult<void> set_secret(std::string_view service, std::string_view user,
                                    std::string_view secret) override;
  CredentialResult<std::string> get_secret(std::string_view service,
                                           std::string_view user) override;

  // From now on `operation` on `user` (in any service) fails with `message`.
  void refuse(Operation operation, std::string user, std::string message);

  // What the store holds, without going through the refusals.
  std::optional<std::string> stored(std::string_view service, std::string_view user) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  std::map<std::pair<Operation, std::string>, std::string> refusals_;
};

}  // namespace vexmoril
