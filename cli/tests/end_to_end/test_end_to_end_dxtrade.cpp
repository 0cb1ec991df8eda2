// vexmoril-cli run as a user runs it, against the fake DXtrade platform on
// 127.0.0.1, with the login in a Secret Service of the test's own.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_sandbox.h"
#include "fake_platform.h"

namespace vexmoril::testing::test_end_to_end_dxtrade {
namespace {

using namespace std::chrono_literals;

// A live platform never goes quiet; pings keep the client's reads short, as
// quotes and heartbeats do there.
FakePlatformOptions with_heartbeat(FakePlatformOptions options) {
  // Pings go after each stream's own scripted actions, so they play only once those have been
  // sent; every stream gets 200 of them, each given 200ms, which keeps traffic flowing through a
  // run's connect and listening time.
  for (WsScript& stream : options.streams) {
    for (int i = 0; i < 200; ++i) stream.actions.push_back(WsAction::ping(200ms));
  }
  return options;
}

// An ACCOUNTS message whose current account and only available account are both 1002, with
// paperMoney false, so a connect built on it lands on a live account.
std::string live_current_account() {
  return envelope("ACCOUNTS",
                  R"({"currentAccount":{"id":1002,"accountCode":"DEMO-LIVE","paperMoney":false},)"
                  R"("availableAccounts":[{"id":1002,"accountCode":"DEMO-LIVE","paperMoney":false}]})",
                  "1002");
}

class DxtradeRun : public ::testing::Test {
 protected:
  // Every test here needs a private Secret Service. When none can be had, the test is skipped on a
  // developer's machine but fails when CI is set, so a CI run cannot pass by skipping everything.
  void SetUp() override {
    const std::string reason = private_secret_service_unavailable_reason();
    if (!reason.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "CI is set but " << reason;
      GTEST_SKIP() << reason;
    }
    // The keyring is created before sandbox_.use, so every later run of the CLI finds this keyring
    // and not the user's.
    keyring_ = std::make_unique<PrivateSecretService>();
    sandbox_.use(*keyring_);
  }

  // Serves `options` to runs that find the demo login in the keyring.
  void serve(FakePlatformOptions options) {
    // The login is stored before the platform starts, so it is already in the keyring when the
    // first run looks for it.
    store_demo_credentials(*keyring_);
    serve_without_login(std::move(options));
  }

  void serve_without_login(FakePlatformOptions options) {
    // The platform must exist before config() is called, because config() reads
    // platform_->base_url(); calling config() before serve or serve_without_login would
    // dereference an empty platform_.
    platform_ = std::make_unique<FakePlatform>(with_heartbeat(std::move(options)));
    sandbox_.write_config(config());
  }

  std::string config(const std::string& extra = "") const {
    // For example, config("[account]\nallow_live = true\n") yields the [broker] table with the
    // fake platform's base_url, followed by the extra table as given.
    return fmt::format("[broker]\nbase_url = \"{}\"\n{}", platform_->base_url(), extra);
  }

  // The diagnostic lines of a connect to the sample's current account.
  std::string connect_lines() const {
    // This is the exact standard error that every successful run against the sample platform
    // writes before its report; EveryReport and the probe-history test compare whole stderr text
    // against it.
    return fmt::format(
        "Connecting to {}...\n"
        "[connect] Account switch: target=1001, current=Some(\"1001\"), needs_new_ws=false\n"
        "[connect] Pre-drain short locate: 0 destinations, 0 requests\n"
        "[connect] Post-drain short locate: 0 destinations, 0 requests\n"
        "[connect] Final short locate: 0 destinations, 0 requests\n",
        platform_->base_url());
  }

  std::unique_ptr<PrivateSecretService> keyring_;
  std::unique_ptr<FakePlatform> platform_;
  // Members are destroyed in reverse order of declaration, so the sandbox goes first, then the
  // platform, then the keyring that both depend on.
  CliSandbox sandbox_;
};

TEST_F(DxtradeRun, EveryReport) {
  serve(sample_platform());
  const struct {
    const char* subcommand;
    const char* out;
  } cases[] = {
      {"status",
       "=== Account Status ===\n"
       "Account:  1001 (DEMO-PAPER)\n"
       "Type:     Paper\n"
       "Currency: USD\n"
       "\n"
       "--- Metrics ---\n"
       "Equity:             100312.40\n"
       "Cash Balance:        74282.40\n"
       "Available Funds:     48250.75\n"
       "Open P&L:              312.40\n"
       "Initial Margin:      26030.00\n"
       "\n"
       "Positions: 2\n"
       "Orders:    2\n"},
      {"positions",
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "AAPL          100.0     18950.00       189.50\n"
       "MSFT          -20.0     -8420.00       421.00\n"},
      {"orders",
       "Symbol       Side     Type      Qty      Price     Status\n"
       "----------------------------------------------------------\n"
       "AAPL          BUY    LIMIT      0.0       0.00    WORKING\n"
       "MSFT          BUY     STOP      0.0       0.00    WORKING\n"},
      {"accounts",
       "=== Accounts ===\n"
       "  1001 (DEMO-PAPER) - Paper STOCK *\n"
       "  1002 (DEMO-LIVE) - Live STOCK\n"},
  };
  // The connect waits several seconds on the stream; the four runs share them.
  std::vector<std::unique_ptr<Child>> children;
  // All four children start before the first wait, so their connect waits overlap instead of
  // adding up.
  for (const auto& c : cases) children.push_back(sandbox_.start({c.subcommand}));
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].subcommand);
    // The children are waited for in the order they were started. Each wait is capped at 60s,
    // after which the child is killed and its exit status is -1.
    const ChildResult result = children[i]->wait(60s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, cases[i].out);
    // Standard error must be exactly the connect lines, so any extra diagnostic a run writes fails
    // the test.
    EXPECT_EQ(result.err, connect_lines());
  }
}

TEST_F(DxtradeRun, LiveAccountIsRefused) {
  FakePlatformOptions options = sample_platform();
  // This replaces the sample's streams with a single stream whose first frame reports the live
  // account; with_heartbeat still appends its pings to it.
  options.streams = {WsScript{std::nullopt, {WsAction::frame(live_current_account())}}};
  serve(std::move(options));
  const ChildResult result = sandbox_.run({"status"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // Only the end is pinned, because the lines written before the failure are not what this test is
  // about.
  EXPECT_TRUE(result.err.ends_with(
      "Connection failed: live account guard: account 1002 is not a paper account "
      "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n"))
      << result.err;

  // The same platform and keyring, with allow_live added. The accounts report then lists just
  // 1002, and its type column is empty where the sample's accounts show STOCK.
  sandbox_.write_config(config("[account]\nallow_live = true\n"));
  const ChildResult allowed = sandbox_.run({"accounts"});
  EXPECT_EQ(allowed.exit_status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "=== Accounts ===\n  1002 (DEMO-LIVE) - Live  *\n");
}

TEST_F(DxtradeRun, LoginIsRefused) {
  FakePlatformOptions options = sample_platform();
  // The platform now expects a password other than the demo one stored in the keyring, so the
  // login is refused.
  options.password = "another-password";
  serve(std::move(options));
  const ChildResult result = sandbox_.run({"orders"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // Only the prefix and one phrase are checked; the rest of the platform's refusal text is not
  // pinned.
  const std::string expected_start =
      fmt::format("Connecting to {}...\nConnection failed: login failed: ", platform_->base_url());
  EXPECT_TRUE(result.err.starts_with(expected_start)) << result.err;
  EXPECT_NE(result.err.find("Invalid username or password"), std::string::npos) << result.err;
}

TEST_F(DxtradeRun, LoginInTheFileMovesToTheCredentialStore) {
  // The keyring stays empty, so the only login this run can find is the one in the config file.
  serve_without_login(sample_platform());
  // The login keys come right after base_url, so TOML puts them in the [broker] table.
  sandbox_.write_config(config() + fmt::format("username = \"{}\"\npassword = \"{}\"\n",
                                               kDemoUsername, kDemoPassword));
  const ChildResult first = sandbox_.run({"status"});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("=== Account Status ===\nAccount:  1001 (DEMO-PAPER)\n"))
      << first.out;

  // After the first run, the file has lost both login keys but kept the broker address.
  const std::string rewritten = read_file(sandbox_.config_path());
  EXPECT_EQ(rewritten.find("username"), std::string::npos) << rewritten;
  // This prints a fixed message instead of rewritten, so a failure does not echo the password.
  EXPECT_EQ(rewritten.find(kDemoPassword), std::string::npos) << "the password stayed in the file";
  EXPECT_NE(rewritten.find(platform_->base_url()), std::string::npos) << rewritten;
  EXPECT_EQ(keyring_->lookup("username"), kDemoUsername);
  // EXPECT_TRUE is used instead of EXPECT_EQ, so a failure does not print the password.
  EXPECT_TRUE(keyring_->lookup("password") == kDemoPassword) << "the stored password differs";

  // The second run can only log in with what the first run moved into the keyring.
  const ChildResult second = sandbox_.run({"accounts"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out,
            "=== Accounts ===\n"
            "  1001 (DEMO-PAPER) - Paper STOCK *\n"
            "  1002 (DEMO-LIVE) - Live STOCK\n");
}

// The stream fills in the account and the times from the message.
const char* const kHistoryOrder = R"({
  "account": "1001",
  "orderId": "4990",
  "orderCode": "DX-4990",
  "version": 3,
  "clientOrderId": null,
  "actionCode": null,
  "legCount": null,
  "type": "MARKET",
  "instrument": "AAPL",
  "status": "COMPLETED",
  "finalStatus": true,
  "side": "BUY",
  "tif": "DAY",
  "legs": null,
  "issueTime": "2025-12-15T12:00:00Z",
  "transactionTime": "2025-12-15T12:00:00Z",
  "orderChainId": "4990",
  "quantity": 100.0,
  "limitPrice": null,
  "averagePrice": 189.5,
  "filledQuantity": 100.0,
  "remainingQuantity": 0.0,
  "timeInForce": null
}
)";

#ifndef _WIN32
// Items that secret-tool made, a locked keyring and its prompts belong to the
// Secret Service. (On Windows the runs share the user's Credential Manager,
// in which every run stores the same login.)

// A login stored with secret-tool before (as this README shows) is replaced,
// not kept beside the new one.
TEST_F(DxtradeRun, LoginInTheFileReplacesTheOneSecretToolStored) {
  // These entries stand where secret-tool would have left them before the CLI ever ran.
  keyring_->store("username", "old-user");
  keyring_->store("password", "old-password");
  serve_without_login(sample_platform());
  sandbox_.write_config(config() + fmt::format("username = \"{}\"\npassword = \"{}\"\n",
                                               kDemoUsername, kDemoPassword));
  const ChildResult first = sandbox_.run({"status"});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  // Each lookup returns the new value, so the run replaced the old entries instead of adding
  // entries beside them.
  EXPECT_EQ(keyring_->lookup("username"), kDemoUsername);
  EXPECT_TRUE(keyring_->lookup("password") == kDemoPassword) << "the stored password differs";
  // A second run with the rewritten file proves that the stored login is usable.
  const ChildResult second = sandbox_.run({"status"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
}

// A keyring that stays locked: the login stays in the file for the next run,
// and the run's error says why it has none.
TEST_F(DxtradeRun, LoginInTheFileStaysWhileTheKeyringIsLocked) {
  serve_without_login(sample_platform());
  const std::string with_login = config() + fmt::format("username = \"{}\"\npassword = \"{}\"\n",
                                                        kDemoUsername, kDemoPassword);
  sandbox_.write_config(with_login);
  // The keyring is locked only after the config is written, so the run meets a locked keyring
  // while it tries to move the login.
  keyring_->restart_locked();
  const ChildResult result = sandbox_.run({"status"});
  EXPECT_EQ(result.exit_status, 1);
  // The whole file is compared byte for byte, so even a partial rewrite fails.
  EXPECT_EQ(read_file(sandbox_.config_path()), with_login);
  EXPECT_NE(result.err.find("Connection failed: config error: Failed to load username from keyring: "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("is locked and was not unlocked"), std::string::npos) << result.err;
}

// The wait for a prompt is the user's, but a keyring that goes away while
// its prompt is open ends it.
TEST_F(DxtradeRun, AKeyringThatStopsWhileItsPromptIsOpenEndsTheRun) {
  serve(sample_platform());
  // Prompts are held open, and the keyring restarts locked, so the run blocks on an unlock prompt
  // that nobody answers.
  keyring_->hold_prompts();
  keyring_->restart_locked();
  auto run = sandbox_.start({"status"});
  // ASSERT stops the test if no prompt appeared, so the keyring is never stopped before the run is
  // waiting on it.
  ASSERT_TRUE(keyring_->wait_for_prompt(60s)) << run->err_so_far();
  // Stopping the keyring while the prompt is open must end the run with an error instead of
  // leaving it waiting.
  keyring_->stop_keyring();
  const ChildResult result = run->wait(60s);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find("Failed to load username from keyring: the Secret Service left the session bus"),
            std::string::npos)
      << result.err;
}

#endif  // _WIN32

TEST_F(DxtradeRun, ProbeHistoryDumpsTheOrdersTheRequestBrings) {
  serve(sample_platform());
  const ChildResult result = sandbox_.run({"probe-history"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, std::string("=== ORDERS event: account=1001 count=1 ===\n") + kHistoryOrder +
                            "Total orders received: 1\n");

  // The window line holds time bounds the CLI chooses at run time, so it is taken from the output
  // instead of written out.
  const std::string window = lines_starting_with(result.err, "POST /api/orders/historyToOrders from=");
  ASSERT_FALSE(window.empty()) << result.err;
  // The rest of standard error is pinned exactly, with the window spliced in at its place.
  EXPECT_EQ(result.err, connect_lines() +
                            "Orders from WS handshake: 2\n"
                            "  [handshake] AAPL WORKING chain=5001\n"
                            "  [handshake] MSFT WORKING chain=5002\n" +
                            window + "POST sent, listening for WS response...\n");
  // The bounds the line shows are the ones sent.
  const auto history = platform_->http().requests_to("/api/orders/historyToOrders");
  ASSERT_EQ(history.size(), 1u);
  // The query after '?' becomes the text shown, with only the first '&' turned into a space; for
  // example "?A&B" gives "A B".
  std::string bounds = history[0].target.substr(history[0].target.find('?') + 1);
  bounds.replace(bounds.find('&'), 1, " ");
  // The window line must begin with the bounds that were actually sent, followed by " (".
  EXPECT_TRUE(window.starts_with("POST /api/orders/historyToOrders " + bounds + " ("))
      << history[0].target << "\n" << window;
}

TEST_F(DxtradeRun, ProbeHistoryStopsListeningWhenTheStreamCloses) {
  FakePlatformOptions options = sample_platform();
  // With no history orders, the POST brings no ORDERS event, and the CLI keeps listening.
  options.history_orders.reset();
  serve(std::move(options));
  auto child = sandbox_.start({"probe-history"});
  // The stream is stopped only once the CLI reports that it is listening; stopping it earlier
  // would test the connect instead.
  ASSERT_TRUE(child->wait_for_err("POST sent, listening for WS response...\n", 40s))
      << child->err_so_far();
  // Closing the stream should end the wait well before its listening time runs out.
  platform_->stream().stop();
  const ChildResult result = child->wait(30s);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // "[ws] disconnected" is written only when the end of the stream, not the
  // end of the listening time, stops the wait.
  EXPECT_TRUE(result.err.ends_with("POST sent, listening for WS response...\n[ws] disconnected\n"))
      << result.err;
  // No events arrived, so the report says so and counts none.
  EXPECT_EQ(result.out, "No ORDERS events received within 10s after POST.\n");
}

}  // namespace
}  // namespace vexmoril::testing::test_end_to_end_dxtrade
