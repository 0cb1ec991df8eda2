/*
 * These tests check that each BrokerError constructor yields its kind's prefix followed by the
 * given detail. They also check that the error's variant index follows the order in which the
 * kinds are declared.
 */
#include <gtest/gtest.h>

#include "domain/error.h"

namespace test_error {

using vexmoril::BrokerError;
using vexmoril::IoErrorKind;

TEST(BrokerErrorTest, PrintsPrefixAndDetail) {
  const struct {
    BrokerError error;
    const char* text;
  } cases[] = {
      {BrokerError::config("bad"), "config error: bad"},
      {BrokerError::login("no"), "login failed: no"},
      {BrokerError::http("HTTP 404 from http://x/: not found"),
       "HTTP error: HTTP 404 from http://x/: not found"},
      {BrokerError::websocket("closed"), "WebSocket error: closed"},
      {BrokerError::json("expected value at line 1 column 1"),
       "JSON error: expected value at line 1 column 1"},
      {BrokerError::io(IoErrorKind::InvalidData, "Failed to read JSON: x"),
       "IO error: Failed to read JSON: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// The paper flag prints in debug form (Some(false), None, Some(true)), and the account id prints
// as given, spaces included. The same advice sentence ends every message.
TEST(BrokerErrorTest, GuardShowsPaperFlagInDebugForm) {
  const char* tail = ". Set allow_live = true to trade on live accounts.";
  EXPECT_EQ(BrokerError::live_account_guard("U1", false).message(),
            std::string("live account guard: account U1 is not a paper account "
                        "(paperMoney=Some(false))") + tail);
  EXPECT_EQ(BrokerError::live_account_guard("unknown", std::nullopt).message(),
            std::string("live account guard: account unknown is not a paper account "
                        "(paperMoney=None)") + tail);
  EXPECT_EQ(BrokerError::live_account_guard("D 1", true).message(),
            std::string("live account guard: account D 1 is not a paper account "
                        "(paperMoney=Some(true))") + tail);
}

// config is index 0, io is 5 and live_account_guard is 6. is<T>() reports which alternative the
// error holds.
TEST(BrokerErrorTest, VariantIndexFollowsDeclaredOrder) {
  EXPECT_EQ(BrokerError::config("").value().index(), 0u);
  EXPECT_EQ(BrokerError::io(IoErrorKind::Other, "").value().index(), 5u);
  EXPECT_EQ(BrokerError::live_account_guard("", std::nullopt).value().index(), 6u);
  EXPECT_TRUE(BrokerError::http("x").is<BrokerError::Http>());
}

}  // namespace test_error
