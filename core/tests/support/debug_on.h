#pragma once
// Included by the tests whose program runs with the debug switch on, because
// the diagnostic lines are part of what they check. A process reads the switch
// once, so it is turned on while the program initialises, before any test
// runs; every test of the program sees it on.

#include "scoped_env.h"

namespace vexmoril::testing {

inline const bool kDebugOn = [] {
  set_env("VEXMORIL_DEBUG", "1");
  return true;
}();

}  // namespace vexmoril::testing
