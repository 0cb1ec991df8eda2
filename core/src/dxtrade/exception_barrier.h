#pragma once
// The border no exception crosses: a connect or a broker operation whose
// inside throws (memory that runs out, a library throwing where it should not)
// fails with an error instead of unwinding into the caller.

#include <type_traits>
#include <utility>

#include "domain/error.h"

namespace vexmoril::dxtrade {

// The error for the exception being handled: BrokerError::Io "out of memory"
// for std::bad_alloc, "unexpected failure: {what}" for any other.
BrokerError error_of_current_exception() noexcept;

// Runs `operation`, a callable returning a Result, and returns its result;
// an exception it lets out becomes the result's error.
template <class Operation>
std::invoke_result_t<Operation&> without_exceptions(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return fail(error_of_current_exception());
  }
}

}  // namespace vexmoril::dxtrade
