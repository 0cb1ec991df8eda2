/*
 * Drives parse_command_line through a helper that supplies the program name and captures both
 * output streams, then checks which of two outcomes it returns: a Cli holding the subcommand and
 * optional config path, or an EarlyExit holding an exit status. A successful parse writes nothing.
 * Requested help and the version go to standard output with status 0. Every error, and the bare
 * invocation, goes to standard error with status 2.
 */
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"

namespace vexmoril::cli::test_command_line {
namespace {

struct Parsed {
  std::variant<Cli, EarlyExit> result;
  std::string out;
  std::string err;
};

// Takes args by value, so the program name can be put at the front as argv[0] without touching the
// caller's list; args.data() stays valid for the whole call because the vector is not resized
// during it.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vexmoril-cli");
  std::ostringstream out, err;
  auto result = parse_command_line(static_cast<int>(args.size()), args.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

struct RunCase {
  std::vector<const char*> args;
  CliCommand command;
  std::optional<std::string> config;
};

// The config option comes before the subcommand, in the short, long and --config= forms; the last
// case shows that the = form takes the rest of its word, space included, as the path.
TEST(CommandLine, SubcommandsAndConfigPath) {
  const RunCase cases[] = {
      {{"status"}, CliCommand::Status, std::nullopt},
      {{"positions"}, CliCommand::Positions, std::nullopt},
      {{"orders"}, CliCommand::Orders, std::nullopt},
      {{"accounts"}, CliCommand::Accounts, std::nullopt},
      {{"probe-history"}, CliCommand::ProbeHistory, std::nullopt},
      {{"-c", "my.toml", "orders"}, CliCommand::Orders, "my.toml"},
      {{"--config", "dir/c.toml", "accounts"}, CliCommand::Accounts, "dir/c.toml"},
      {{"--config=x y.toml", "status"}, CliCommand::Status, "x y.toml"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    Parsed parsed = parse(c.args);
    // Streaming the error text into the assertion shows the parser's own message when a case
    // unexpectedly exits early.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed.result)) << parsed.err;
    EXPECT_EQ(std::get<Cli>(parsed.result).subcommand, c.command);
    EXPECT_EQ(std::get<Cli>(parsed.result).config, c.config);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(CommandLine, VersionGoesToStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    Parsed parsed = parse({flag});
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed.result));
    EXPECT_EQ(std::get<EarlyExit>(parsed.result).status, 0);
    EXPECT_EQ(parsed.out, "vexmoril-cli 0.9.133 (35d06695)\n");
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(CommandLine, HelpListsEverySubcommandOnStandardOutput) {
  // The three spellings of the request are checked for substrings only, so the layout of the help
  // text can change without failing here.
  for (const auto& args : {std::vector<const char*>{"--help"}, {"-h"}, {"help"}}) {
    Parsed parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed.result));
    EXPECT_EQ(std::get<EarlyExit>(parsed.result).status, 0);
    EXPECT_EQ(parsed.err, "");
    for (const char* text :
         {"Corvanta Trader CLI", "vexmoril-cli", "-c,--config CONFIG", "Path to config file",
          "Connect and show account status", "Connect and show open positions",
          "Connect and show pending orders", "Show accounts",
          "Probe trade journal and trade history endpoints (dumps raw JSON)"}) {
      EXPECT_NE(parsed.out.find(text), std::string::npos) << text << "\n" << parsed.out;
    }
  }
}

TEST(CommandLine, SubcommandHelp) {
  for (const auto& args : {std::vector<const char*>{"help", "orders"}, {"orders", "--help"}}) {
    Parsed parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed.result));
    EXPECT_EQ(std::get<EarlyExit>(parsed.result).status, 0);
    EXPECT_NE(parsed.out.find("Connect and show pending orders"), std::string::npos) << parsed.out;
    // The absence of a different subcommand's description shows that the output is this
    // subcommand's own help rather than the full list.
    EXPECT_EQ(parsed.out.find("Show accounts"), std::string::npos) << parsed.out;
  }
}

// Unlike an explicit help request, the bare program name counts as a usage error: it prints the
// same help text, but on standard error and with status 2.
TEST(CommandLine, NoArgumentsShowsHelpOnStandardErrorWithStatus2) {
  Parsed parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed.result));
  EXPECT_EQ(std::get<EarlyExit>(parsed.result).status, 2);
  EXPECT_EQ(parsed.out, "");
  EXPECT_NE(parsed.err.find("Connect and show account status"), std::string::npos) << parsed.err;
}

TEST(CommandLine, ErrorsExitWith2OnStandardError) {
  const struct {
    std::vector<const char*> args;
    const char* names;  // what the message must point at
  } cases[] = {
      {{"frobnicate"}, "Unknown subcommand: frobnicate"},
      {{"--verbose", "status"}, "--verbose"},
      {{"-c"}, "--config"},
      {{"-c", "x.toml"}, "subcommand is required"},
      {{"status", "-c", "x.toml"}, "-c"},  // the option belongs before the subcommand
      {{"status", "orders"}, "orders"},    // one subcommand per run
      {{"status", "extra"}, "extra"},      // subcommands take no arguments
      {{"help", "frobnicate"}, "Unknown subcommand: frobnicate"},
      // After "--" a word is a plain argument, which the command takes none of.
      {{"--", "status"}, "The following argument was not expected: status\n"},
      {{"-c", "x.toml", "--", "orders"}, "The following argument was not expected: orders\n"},
      {{"--", "--", "status"}, "The following argument was not expected: --\n"},
      {{"--"}, "A subcommand is required\n"},
  };
  // Each case needs only a substring of the message, so the wording around the named part can
  // change freely.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed.result));
    EXPECT_EQ(std::get<EarlyExit>(parsed.result).status, 2);
    EXPECT_EQ(parsed.out, "");
    EXPECT_NE(parsed.err.find(c.names), std::string::npos) << parsed.err;
  }
}

}  // namespace
}  // namespace vexmoril::cli::test_command_line
