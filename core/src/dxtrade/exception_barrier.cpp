#include "dxtrade/exception_barrier.h"

#include <exception>
#include <new>
#include <string>

namespace vexmoril::dxtrade {

BrokerError error_of_current_exception() noexcept {
  // "out of memory" is short enough to need no allocation of its own.
  const auto out_of_memory = [] { return BrokerError::io(IoErrorKind::Other, "out of memory"); };
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    try {
      return BrokerError::io(IoErrorKind::Other, std::string("unexpected failure: ") + e.what());
    } catch (...) {
      return out_of_memory();
    }
  } catch (...) {
    try {
      return BrokerError::io(IoErrorKind::Other, "unexpected failure");
    } catch (...) {
      return out_of_memory();
    }
  }
}

}  // namespace vexmoril::dxtrade
