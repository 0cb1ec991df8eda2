#pragma once
// Included by the tests whose program runs with the debug switch on, because
// the diagnostic lines are part of what they check. A process reads the switch
// once, so it is turned on while the program initialises, before any test
// runs; every test of the program sees it on.

#include <cstdlib>

namespace vexmoril::testing {

inline const bool kDebugOn = [] {
#ifdef _WIN32
  _putenv_s("VEXMORIL_DEBUG", "1");
#else
  setenv("VEXMORIL_DEBUG", "1", 1);
#endif
  return true;
}();

}  // namespace vexmoril::testing
