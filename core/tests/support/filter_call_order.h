#pragma once
// GDBus calls a connection's filter on its own thread, after a hand-over
// through GLib's own locks, which the thread sanitizer does not see. Marking
// on one atomic when the filter is added, when each of its calls begins and
// ends, and when the connection has closed makes their order visible to it.

#include <atomic>

namespace vexmoril::testing {

class FilterCallOrder {
 public:
  FilterCallOrder() = default;
  FilterCallOrder(const FilterCallOrder&) = delete;
  FilterCallOrder& operator=(const FilterCallOrder&) = delete;
  // Destroyed once the connection has closed: its filter's last call is over.
  ~FilterCallOrder() { connection_closed(); }

  // Just before the filter is added: what was done up to here is seen by its calls.
  void adding_filter() { calls_.store(0, std::memory_order_release); }
  // At the start and the end of each of the filter's calls, on GDBus's thread.
  void call_begins() const { calls_.load(std::memory_order_acquire); }
  void call_ends() { calls_.fetch_add(1, std::memory_order_release); }
  // After the connection has closed: what the filter's calls did is seen from here.
  void connection_closed() const { calls_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> calls_{0};
};

}  // namespace vexmoril::testing
