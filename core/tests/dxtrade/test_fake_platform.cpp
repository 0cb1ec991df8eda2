/*
 * Runs FakePlatform, a local server built from a platform scenario, against the dxtrade connect
 * sequence, and checks how platform_scenario_from_json reads scenario JSON. Each connect test
 * follows the same order: seed a MemoryCredentialStore, install it with ScopedCredentialStore,
 * start the platform, and point Config's broker base_url at it before calling connect. The
 * scenario test parses one document that touches every member, then a list of documents that must
 * each throw.
 */
#include "fake_platform.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials/credential_store.h"
#include "dxtrade/client.h"
#include "dxtrade/connect.h"

namespace vexmoril::testing::test_fake_platform {
namespace {

using namespace std::chrono_literals;

// What the standalone fake serves by default is a whole account that the
// connect sequence accepts as it stands.
TEST(FakePlatform, SampleAccountConnects) {
  // The set_secret results are cast away because the store is only being seeded under
  // kCredentialService.
  auto store = std::make_shared<MemoryCredentialStore>();
  (void)store->set_secret(kCredentialService, "username", "demo");
  (void)store->set_secret(kCredentialService, "password", "demo-password");
  // scoped lives until the end of the test, so the store stays installed while connect runs.
  ScopedCredentialStore scoped(store);
  FakePlatform platform(sample_platform());
  Config config;
  config.broker.base_url = platform.base_url();

  ::testing::internal::CaptureStderr();
  // Short waits and timeouts keep the stream stage quick. Stderr is captured and dropped around
  // the call so connect's log lines stay out of the test output.
  auto connection = dxtrade::connect(
      config, {.stream = {.accounts_wait = 1s, .settle_wait = 200ms, .read_timeout = 100ms},
               .settle_sleep = 10ms,
               .drain = 50ms,
               .drain_read_timeout = 20ms,
               .route_pause = 10ms,
               .reader_read_timeout = 100ms});
  ::testing::internal::GetCapturedStderr();
  // The streamed message, and so error(), is only evaluated when the assertion fails.
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  const AccountState& state = connection->state;
  EXPECT_EQ(current_account_id(state), "1001");
  EXPECT_EQ(state.accounts.size(), 2u);
  EXPECT_TRUE(state.metrics.has_value());
  EXPECT_EQ(state.positions.size(), 2u);
  EXPECT_EQ(state.orders.size(), 2u);
  // A reference dynamic_cast throws std::bad_cast if the broker is not a DxTradeClient, and that
  // fails the test.
  auto& client = dynamic_cast<dxtrade::DxTradeClient&>(*connection->broker);
  EXPECT_EQ(client.default_stock_route(), "SMART");
  // A hyphenated UUID text is 36 characters long, like the tracking_id in the scenario test below.
  EXPECT_EQ(client.tracking_id().size(), 36u);
  EXPECT_TRUE(platform.stream().client_texts(0).empty());  // the route was already set
}

// Uses connect's default options, since it is expected to fail before any streaming starts.
TEST(FakePlatform, WrongPasswordIsRefused) {
  auto store = std::make_shared<MemoryCredentialStore>();
  (void)store->set_secret(kCredentialService, "username", "demo");
  (void)store->set_secret(kCredentialService, "password", "wrong");
  ScopedCredentialStore scoped(store);
  FakePlatform platform(sample_platform());
  Config config;
  config.broker.base_url = platform.base_url();
  auto connection = dxtrade::connect(config);
  ASSERT_FALSE(connection.has_value());
  EXPECT_TRUE(connection.error().is<BrokerError::Login>()) << connection.error().message();
  // Zero stream connections shows that the refused login ends the sequence before any socket is
  // opened.
  EXPECT_EQ(platform.stream().connections(), 0u);
}

// Every scenario member is set away from its default, so a member that is not read would show up
// as a wrong value.
TEST(FakePlatformScenario, ReadsEveryMemberAndRejectsWhatItCannotUse) {
  const auto scenario = platform_scenario_from_json(nlohmann::json::parse(R"({
    "sample": false, "username": "u", "password": "p", "csrf_token": "t",
    "switch_status": 403, "user_settings_status": 500, "history_orders": null,
    "streams": [
      {"tracking_id": "01234567-89ab-cdef-0123-456789abcdef",
       "actions": [{"frame": [{"type": "X", "body": {}}, "raw"]}, {"text": "t", "delay_ms": 5},
                   {"ping": true}, {"close": true, "delay_ms": 1}]},
      {"refuse": true},
      {"hold_upgrade": true, "actions": [{"burst": ["a", {"type": "X"}]}]}
    ]})"));
  EXPECT_EQ(scenario.username, "u");
  EXPECT_EQ(scenario.password, "p");
  EXPECT_EQ(scenario.csrf_token, "t");
  EXPECT_EQ(scenario.switch_status, 403);
  EXPECT_EQ(scenario.user_settings_status, 500);
  EXPECT_FALSE(scenario.history_orders.has_value());
  ASSERT_EQ(scenario.streams.size(), 3u);
  const auto& first = scenario.streams[0];
  EXPECT_EQ(first.tracking_id, "01234567-89ab-cdef-0123-456789abcdef");
  ASSERT_EQ(first.actions.size(), 4u);
  // A frame action joins its parts as length|text, dumping objects with sorted keys. The object
  // dumps to 22 characters and "raw" is 3.
  EXPECT_EQ(first.actions[0].payload, R"(22|{"body":{},"type":"X"}|3|raw)");
  // delay_ms is read as milliseconds, so 5 becomes 5ms.
  EXPECT_EQ(first.actions[1].delay, 5ms);
  EXPECT_EQ(first.actions[2].kind, WsAction::Kind::Ping);
  EXPECT_EQ(first.actions[3].kind, WsAction::Kind::Close);
  EXPECT_TRUE(scenario.streams[1].refuse);
  const auto& held = scenario.streams[2];
  EXPECT_TRUE(held.hold_upgrade);
  ASSERT_EQ(held.actions.size(), 1u);
  EXPECT_EQ(held.actions[0].kind, WsAction::Kind::Burst);
  // Each text as one unmasked text frame, back to back.
  EXPECT_EQ(held.actions[0].payload, "\x81\x01" "a" "\x81\x0c" R"({"type":"X"})");

  // An empty object falls back to the sample platform, which has exactly one stream.
  EXPECT_EQ(platform_scenario_from_json(nlohmann::json::object()).streams.size(), 1u);  // the sample
  // The bad documents are, in order: a top-level array, streams as an object, an unknown action
  // key, a numeric history_orders, a string status, and a burst that is not an array.
  for (const char* bad : {R"([])", R"({"streams": {}})", R"({"streams": [{"actions": [{"jump": 1}]}]})",
                          R"({"history_orders": 5})", R"({"switch_status": "x"})",
                          R"({"streams": [{"actions": [{"burst": "a"}]}]})"}) {
    EXPECT_ANY_THROW(platform_scenario_from_json(nlohmann::json::parse(bad))) << bad;
  }
  // A file that cannot be opened must raise std::runtime_error specifically, not just any
  // exception.
  EXPECT_THROW(load_platform_scenario("/nonexistent/scenario.json"), std::runtime_error);
}

}  // namespace
}  // namespace vexmoril::testing::test_fake_platform
