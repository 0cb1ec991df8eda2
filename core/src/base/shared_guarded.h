#pragma once
// Guarded's read-write form: a value next to the lock that guards it, read
// under a shared lock by any number of readers at once and replaced under the
// exclusive lock.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vexmoril {

template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}

  // A copy taken under the shared lock, which is released at once.
  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Replaced under the exclusive lock, which is released at once.
  void replace(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace vexmoril
