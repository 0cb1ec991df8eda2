#pragma once
// The console the program writes to.

namespace vexmoril::platform {

// Lets the console show the program's UTF-8 output (names, em dashes) as
// such. On Windows it sets the console's output code page to UTF-8; elsewhere
// the terminal takes UTF-8 as it is, and this does nothing.
void use_utf8_console();

}  // namespace vexmoril::platform
