/*
 * Wraps std::thread so that neither destruction nor move-assignment meets a joinable thread, which
 * would call std::terminate: both detach it first.
 */
#pragma once
// A thread handle that leaves the thread running detached when dropped.

#include <thread>
#include <utility>

namespace vexmoril {

class ThreadHandle {
 public:
  ThreadHandle() = default;
  explicit ThreadHandle(std::thread thread) : thread_(std::move(thread)) {}
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
      // The thread this handle held keeps running unowned before the other's is taken.
      detach();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~ThreadHandle() { detach(); }

  bool joinable() const { return thread_.joinable(); }
  // A handle that is empty or already joined is left as it is, so a second join does nothing.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread thread_;
};

}  // namespace vexmoril
