#pragma once
// Timings of the Interactive Brokers back end for tests: the threads poll and
// sleep in milliseconds instead of seconds, and a cancellation waits at most
// 300 ms for its confirmation.

#include <chrono>

#include "ibkr/ibkr_broker.h"

namespace vexmoril::testing {

inline ibkr::Timings fast_timings() {
  using namespace std::chrono_literals;
  ibkr::Timings timings;
  timings.poll_step = 20ms;
  timings.poll_steps = 10;
  timings.idle_sleep = 5ms;
  timings.cancel_wait = 300ms;
  return timings;
}

}  // namespace vexmoril::testing
