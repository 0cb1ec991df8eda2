// vexmoril-cli: parse, load the configuration, connect to the configured
// broker, run one subcommand.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/broker_connection.h"
#include "command_line.h"
#include "config/config.h"
#include "domain/debug.h"
#include "dxtrade/connect.h"
#include "ibkr/connect.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "probe_history.h"
#include "reports.h"

namespace {

using namespace vexmoril;
using cli::CliCommand;

int run_subcommand(CliCommand command, BrokerConnection& connection) {
  switch (command) {
    case CliCommand::Status:
      cli::print_status(std::cout, connection.state);
      return 0;
    case CliCommand::Positions:
      cli::print_positions(std::cout, connection.state);
      return 0;
    case CliCommand::Orders:
      cli::print_orders(std::cout, connection.state);
      return 0;
    case CliCommand::Accounts:
      cli::print_accounts(std::cout, connection.state);
      return 0;
    case CliCommand::ProbeHistory:
      return cli::run_probe_history(connection, std::cout, std::cerr);
  }
  return 0;
}

int run(int argc, char** argv) {
  // UTF-8 on every platform (on Windows read from the system's UTF-16).
  const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  auto parsed = cli::parse_command_line(static_cast<int>(pointers.size()), pointers.data(), std::cout,
                                        std::cerr);
  if (const auto* early = std::get_if<cli::EarlyExit>(&parsed)) return early->status;
  const cli::Cli& command_line = std::get<cli::Cli>(parsed);

  std::optional<std::filesystem::path> config_path;
  if (command_line.config) config_path = platform::path_from_utf8(*command_line.config);
  Result<Config> config = Config::load(config_path);
  if (!config) {
    eprintln("Error loading config: {}", config.error());
    return 1;
  }

  // Printed for both back ends, although only DXtrade uses the address.
  eprintln("Connecting to {}...", config->broker.base_url);
  Result<BrokerConnection> connection = config->broker.broker_type == BrokerType::Ibkr
                                            ? ibkr::connect(*config)
                                            : dxtrade::connect(*config);
  if (!connection) {
    eprintln("Connection failed: {}", connection.error());
    return 1;
  }

  // The broker is never disconnected: threads the back end started end with
  // the process.
  return run_subcommand(command_line.subcommand, *connection);
}

}  // namespace

int main(int argc, char** argv) {
  platform::use_utf8_console();
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    // Every failure the program knows of is reported as a result; this is the
    // last line of defence against a library throwing where it should not.
    eprintln("Unexpected error: {}", e.what());
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Threads the back end started may still be running (the stream reader, the
  // Interactive Brokers workers and socket threads). Ending without the exit
  // handlers keeps library state they use (TLS, parser tables) from being
  // freed under them. (std::quick_exit would do the same, as no handler is
  // registered for it, but mingw's C++ library lacks it.)
  std::_Exit(status);
}
