#pragma once
// The program's command-line arguments as UTF-8 text.

#include <string>
#include <vector>

namespace vexmoril::platform {

// The arguments the program was started with, the program's name first. On
// Windows they are read as the system keeps them (UTF-16), since the C
// library's argv has passed through the system's code page and lost what it
// cannot show (a path in a user folder named in another script); elsewhere
// they are argv's bytes.
std::vector<std::string> program_arguments(int argc, const char* const* argv);

}  // namespace vexmoril::platform
