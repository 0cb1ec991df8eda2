/*
 * Chooses the store that credential_entry hands out and provides an in-memory store. A
 * process-wide override slot, guarded by its own mutex, wins over platform_credential_store();
 * ScopedCredentialStore swaps a store into that slot and puts the previous one back when it is
 * destroyed. MemoryCredentialStore keeps secrets keyed by (service, user) and refusals keyed by
 * (operation, user), all under one mutex.
 */
#include "credentials/credential_store.h"

namespace vexmoril {

namespace {

struct StoreOverride {
  std::mutex mutex;
  std::shared_ptr<CredentialStore> store;
};

// A function-local static, so the slot is built on first use and its initialisation is
// thread-safe.
StoreOverride& store_override() {
  static StoreOverride instance;
  return instance;
}

// Swaps under the lock and returns the store that was there before, which lets a caller restore
// it; set_credential_store_override drops it.
std::shared_ptr<CredentialStore> exchange_override(std::shared_ptr<CredentialStore> store) {
  auto& slot = store_override();
  std::lock_guard lock(slot.mutex);
  std::swap(slot.store, store);
  return store;
}

std::shared_ptr<CredentialStore> current_override() {
  auto& slot = store_override();
  std::lock_guard lock(slot.mutex);
  return slot.store;
}

}  // namespace

CredentialResult<CredentialEntry> credential_entry(std::string_view user) {
  auto store = current_override();
  // An empty override (never set, or reset with nullptr) falls back to the platform's store.
  if (!store) store = platform_credential_store();
  if (!store) return std::unexpected(CredentialError{"no secure storage available on this platform"});
  return CredentialEntry(std::move(store), std::string(kCredentialService), std::string(user));
}

void set_credential_store_override(std::shared_ptr<CredentialStore> store) {
  exchange_override(std::move(store));
}

ScopedCredentialStore::ScopedCredentialStore(std::shared_ptr<CredentialStore> store)
    : previous_(exchange_override(std::move(store))) {}

// Nested scopes restore in reverse: with A set, then B scoped, B's destructor puts A back.
ScopedCredentialStore::~ScopedCredentialStore() { exchange_override(std::move(previous_)); }

CredentialResult<void> MemoryCredentialStore::set_secret(std::string_view service,
                                                         std::string_view user,
                                                         std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Refusals match on user name alone, in any service, and are checked before writing, so a
  // refused set leaves secrets_ unchanged.
  if (auto it = refusals_.find({Operation::Set, std::string(user)}); it != refusals_.end()) {
    return std::unexpected(CredentialError{it->second});
  }
  // Writing the same service and user again overwrites the secret, so size() does not grow.
  secrets_[{std::string(service), std::string(user)}] = std::string(secret);
  return {};
}

CredentialResult<std::string> MemoryCredentialStore::get_secret(std::string_view service,
                                                                std::string_view user) {
  std::lock_guard lock(mutex_);
  if (auto it = refusals_.find({Operation::Get, std::string(user)}); it != refusals_.end()) {
    return std::unexpected(CredentialError{it->second});
  }
  auto it = secrets_.find({std::string(service), std::string(user)});
  if (it == secrets_.end()) {
    return std::unexpected(CredentialError{"no matching entry found in secure storage"});
  }
  return it->second;
}

void MemoryCredentialStore::refuse(Operation operation, std::string user, std::string message) {
  std::lock_guard lock(mutex_);
  refusals_[{operation, std::move(user)}] = std::move(message);
}

std::optional<std::string> MemoryCredentialStore::stored(std::string_view service,
                                                         std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find({std::string(service), std::string(user)});
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return secrets_.size();
}

}  // namespace vexmoril
