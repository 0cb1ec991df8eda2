/*
 * Wraps one Windows call that switches console output to UTF-8; other builds compile an empty
 * body.
 */
#include "platform/console.h"

#include "platform/windows_api.h"

namespace vexmoril::platform {

void use_utf8_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
}

}  // namespace vexmoril::platform
