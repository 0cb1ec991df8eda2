#pragma once
// An unbounded channel with many senders and one receiver. The receiver sees
// Disconnected once every sender is gone and the queue is drained; a send
// fails once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vexmoril {

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) const {
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

 private:
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Takes the next value without waiting: Empty or Disconnected when there is none.
  std::variant<T, RecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // Waits until a value arrives, every sender is gone, or the deadline passes.
  std::variant<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_until(lock, deadline,
                            [&] { return !core_->queue.empty() || core_->senders == 0; });
    auto result = take_locked();
    if (auto* error = std::get_if<RecvError>(&result); error && *error == RecvError::Empty) {
      return RecvError::Timeout;
    }
    return result;
  }

  std::variant<T, RecvError> recv_timeout(std::chrono::steady_clock::duration timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Waits until a value arrives or every sender is gone.
  std::variant<T, RecvError> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take_locked();
  }

 private:
  std::variant<T, RecvError> take_locked() {
    if (!core_->queue.empty()) {
      T value = std::move(core_->queue.front());
      core_->queue.pop_front();
      return value;
    }
    return core_->senders == 0 ? RecvError::Disconnected : RecvError::Empty;
  }

  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace vexmoril
