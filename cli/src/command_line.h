#pragma once
// The command line of vexmoril-cli: one top-level option, five subcommands.

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace vexmoril::cli {

inline constexpr const char* kProgramName = "vexmoril-cli";
inline constexpr const char* kVersionText = "0.9.133 (35d06695)";
inline constexpr const char* kAboutText = "Corvanta Trader CLI";

// In dispatch order.
enum class CliCommand { Status, Positions, Orders, Accounts, ProbeHistory };

struct Cli {
  std::optional<std::string> config;
  CliCommand subcommand = CliCommand::Status;
};

// The parser has printed help, the version or an error; the process ends with `status`.
struct EarlyExit {
  int status = 0;
};

// Parses argv (argv[0] is the program path). Help and version go to `out` with
// status 0; every command-line error, and a run without arguments (help then),
// goes to `err` with status 2.
std::variant<Cli, EarlyExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                std::ostream& err);

}  // namespace vexmoril::cli
