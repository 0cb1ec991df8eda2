// vexmoril-cli run as a user runs it, for what ends before any broker is contacted.

#include <string>

#include <gtest/gtest.h>

#include "cli_sandbox.h"

namespace vexmoril::testing::test_end_to_end_command_line {
namespace {

// Each case runs the built program in a sandbox and checks its exit status, that the expected text
// appears on the stream named by text_on_stdout, and that the other stream stays empty.
TEST(CommandLineRun, HelpVersionAndUsageErrors) {
  CliSandbox sandbox;
  const struct {
    std::vector<std::string> args;
    int status;
    bool text_on_stdout;
    const char* must_show;
  } cases[] = {
      {{}, 2, false, "Connect and show account status"},
      {{"--version"}, 0, true, "vexmoril-cli 0.9.133 (35d06695)\n"},
      {{"--help"}, 0, true, "Probe trade journal and trade history endpoints (dumps raw JSON)"},
      {{"help", "probe-history"}, 0, true, "Probe trade journal and trade history endpoints"},
      {{"balance"}, 2, false, "balance"},
      {{"status", "--verbose"}, 2, false, "--verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ChildResult result = sandbox.run(c.args);
    EXPECT_EQ(result.exit_status, c.status);
    // A run without arguments, an unknown subcommand and an unexpected option all write to stderr
    // only, with status 2.
    const std::string& shown = c.text_on_stdout ? result.out : result.err;
    const std::string& silent = c.text_on_stdout ? result.err : result.out;
    EXPECT_NE(shown.find(c.must_show), std::string::npos) << shown;
    EXPECT_EQ(silent, "");
  }
  // The short flag prints exactly the version line and nothing more.
  EXPECT_EQ(sandbox.run({"-V"}).out, "vexmoril-cli 0.9.133 (35d06695)\n");
}

// An explicit -c path and the default path must both fail before connecting, with status 1 and a
// message naming the path tried.
TEST(CommandLineRun, MissingConfigFile) {
  CliSandbox sandbox;
  const std::string given = (sandbox.appdata() / "nowhere" / "config.toml").string();
  const std::string default_path = sandbox.config_path().string();
  // Each pair holds the arguments and the path the error message must name.
  for (const auto& [args, path] :
       {std::pair{std::vector<std::string>{"-c", given, "status"}, given},
        std::pair{std::vector<std::string>{"accounts"}, default_path}}) {
    const ChildResult result = sandbox.run(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error loading config: config error: Config file not found: " + path +
                              ". Copy config.example.toml to " + path + "\n");
  }
}

TEST(CommandLineRun, BrokenConfigFile) {
  CliSandbox sandbox;
  // The capitalised broker_type is refused when parsing the file, since only the lower-case names
  // are accepted.
  sandbox.write_config("[broker]\nbroker_type = \"IBKR\"\nbase_url = \"http://127.0.0.1\"\n");
  const ChildResult result = sandbox.run({"positions"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error loading config: config error: Failed to parse " +
                                     sandbox.config_path().string() + ": "))
      << result.err;
  EXPECT_NE(result.err.find("unknown variant `IBKR`, expected `dxtrade` or `ibkr`"), std::string::npos)
      << result.err;
  // Loading fails before any connect is attempted, so no "Connecting to" line is printed.
  EXPECT_EQ(result.err.find("Connecting to"), std::string::npos);
}

}  // namespace
}  // namespace vexmoril::testing::test_end_to_end_command_line
