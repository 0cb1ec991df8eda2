#include "command_line.h"

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace vexmoril::cli {
namespace {

struct SubcommandSpec {
  const char* name;
  const char* help;
  CliCommand command;
};

constexpr std::array<SubcommandSpec, 5> kSubcommands{{
    {"status", "Connect and show account status", CliCommand::Status},
    {"positions", "Connect and show open positions", CliCommand::Positions},
    {"orders", "Connect and show pending orders", CliCommand::Orders},
    {"accounts", "Show accounts", CliCommand::Accounts},
    {"probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)",
     CliCommand::ProbeHistory},
}};

bool is_help_or_version(const CLI::ParseError& e) {
  const std::string name = e.get_name();
  return name == "CallForHelp" || name == "CallForAllHelp" || name == "CallForVersion";
}

constexpr const char* kHelpHint = "\nRun with --help for more information.\n";

std::string unknown_subcommand(const std::string& word) {
  return "Unknown subcommand: " + word + kHelpHint;
}

// Words after "--" are plain arguments, never a subcommand or an option, and
// the command takes no plain argument: the first of them is refused, as one
// after a subcommand is.
std::string unexpected_argument(const std::string& word) {
  return "The following argument was not expected: " + word + kHelpHint;
}

// The word after "--", the end of the options, as the parser finds it: the
// value of -c/--config is never the end of the options, even when it reads
// "--".
std::optional<std::string> word_after_end_of_options(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") {
      if (i + 1 < argc) return std::string(argv[i + 1]);
      return std::nullopt;
    }
    if (word == "-c" || word == "--config") ++i;
  }
  return std::nullopt;
}

}  // namespace

std::variant<Cli, EarlyExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                std::ostream& err) {
  CLI::App app{kAboutText, kProgramName};
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersionText,
                       "Print version");
  app.set_help_flag("-h,--help", "Print help");

  std::string config_path;
  CLI::Option* config_option =
      app.add_option("-c,--config", config_path, "Path to config file")->type_name("CONFIG");
  // One subcommand, the last word of the run; options of the top-level command
  // stand before it.
  app.require_subcommand(1);

  std::vector<CLI::App*> subcommands;
  for (const SubcommandSpec& spec : kSubcommands) {
    subcommands.push_back(app.add_subcommand(spec.name, spec.help));
  }

  // The help subcommand: `help` alone shows the top-level help, `help NAME` that
  // subcommand's help.
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  std::string help_topic;
  help->add_option("COMMAND", help_topic, "The subcommand whose help to print");

  if (argc <= 1) {
    err << app.help();
    return EarlyExit{2};
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // An unknown word where the subcommand belongs is reported as what it is,
    // not as a missing subcommand.
    const std::vector<std::string> words = app.remaining();
    if (e.get_name() == "RequiredError" && app.get_subcommands().empty() && !words.empty()) {
      if (words.front() != "--") {
        err << unknown_subcommand(words.front());
        return EarlyExit{2};
      }
      // The parser stops at "--" without reading on.
      if (const auto refused = word_after_end_of_options(argc, argv)) {
        err << unexpected_argument(*refused);
        return EarlyExit{2};
      }
    }
    const int parser_status = app.exit(e, out, err);
    return EarlyExit{is_help_or_version(e) && parser_status == 0 ? 0 : 2};
  }

  if (help->parsed()) {
    // App::help would describe the selected `help` subcommand itself.
    if (help_topic.empty()) {
      out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return EarlyExit{0};
    }
    for (CLI::App* sub : subcommands) {
      if (sub->get_name() == help_topic) {
        out << sub->get_formatter()->make_help(sub, app.get_name() + " " + sub->get_name(),
                                               CLI::AppFormatMode::Normal);
        return EarlyExit{0};
      }
    }
    err << unknown_subcommand(help_topic);
    return EarlyExit{2};
  }

  Cli cli;
  if (config_option->count() > 0) cli.config = config_path;
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
    if (subcommands[i]->parsed()) cli.subcommand = kSubcommands[i].command;
  }
  return cli;
}

}  // namespace vexmoril::cli
