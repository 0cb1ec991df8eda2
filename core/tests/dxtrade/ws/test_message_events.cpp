/*
 * Tests ws_message_to_events, which turns one decoded socket message into zero or more BrokerEvent
 * values, and apply_ws_events, which applies a message to an AccountState. The helpers build wire
 * accounts, price updates and locate requests with only the members a check needs. The tests cover
 * which events each message kind gives and in what order, how payloads and account ids carry over,
 * and what unknown types log. They also cover how short-locate orders are upserted and how
 * buffered orders are installed once their account becomes current.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "debug_on.h"
#include "domain/account_state.h"
#include "dxtrade/ws/message_events.h"
#include "scoped_env.h"

namespace test_message_events {

using namespace vexmoril;
using namespace vexmoril::dxtrade;
using ::testing::IsEmpty;

namespace {

// Only the id is set; it is a JsonValue, so tests can pass numbers, strings or null.
DxTradeAccount wire_account(JsonValue id) {
  DxTradeAccount a;
  a.id = std::move(id);
  return a;
}

Account account_with_id(std::string id) {
  Account a;
  a.id = std::move(id);
  return a;
}

PriceUpdate price(std::string symbol, double bid) {
  PriceUpdate u;
  u.symbol = std::move(symbol);
  u.bid = bid;
  return u;
}

ShortLocateRequest locate(std::string id, ShortLocateStatus status) {
  ShortLocateRequest r;
  r.id = std::move(id);
  r.status = status;
  return r;
}

TEST(MessageEvents, EveryMessageGivesItsEvents) {
  // The expected events are listed by their BrokerEvent alternative index. For example, Quote and
  // Trade both give alternative 6, once per update.
  const struct {
    const char* name;
    WsMessage message;
    std::vector<std::size_t> event_indexes;  // BrokerEvent alternatives, in order
  } cases[] = {
      {"Accounts", message::Accounts{}, {0}},
      {"AccountSwitched", message::AccountSwitched{"A"}, {1}},
      {"AccountMetrics", message::AccountMetrics{}, {2}},
      {"Orders", message::Orders{"A", {Order{}, Order{}, Order{}}}, {3}},
      {"Positions", message::Positions{"A", {Position{}, Position{}}}, {4}},
      {"Instruments", message::Instruments{{Instrument{}, Instrument{}}}, {5}},
      {"QuoteOfThree", message::Quote{{price("A", 1), price("B", 2), price("C", 3)}}, {6, 6, 6}},
      {"EmptyQuote", message::Quote{}, {}},
      {"Trade", message::Trade{{price("A", 1)}}, {6}},
      {"Summary", message::Summary{}, {}},
      {"Destinations", message::ShortLocateDestinations{{"A", "B"}}, {7}},
      {"Update", message::ShortLocateUpdate{locate("1", ShortLocateStatus::Quoted)}, {8}},
      {"TwoOrders",
       message::ShortLocateOrders{
           {locate("1", ShortLocateStatus::Pending), locate("2", ShortLocateStatus::Pending)}},
       {8, 8}},
      {"NoOrders", message::ShortLocateOrders{}, {}},
      {"Routes", message::DefaultRoutes{{{"A", {{"STOCK", "SMART"}}}}}, {9}},
      {"Settings", message::UserSettings{{{"k", "v"}}}, {10}},
      {"Other", message::Other{"X", JsonValue::object()}, {}},
  };
  // Stderr is captured and thrown away only to keep logging out of the test output.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto events = ws_message_to_events(c.message);
    ::testing::internal::GetCapturedStderr();
    std::vector<std::size_t> indexes;
    for (const auto& e : events) indexes.push_back(e.index());
    EXPECT_EQ(indexes, c.event_indexes) << c.name;
  }
}

TEST(MessageEvents, PayloadsMoveIntoTheEventsInOrder) {
  auto quotes = ws_message_to_events(message::Quote{{price("A", 1), price("B", 2), price("C", 3)}});
  ASSERT_EQ(quotes.size(), 3u);
  EXPECT_EQ(std::get<event::PriceUpdate>(quotes[0]).update, price("A", 1));
  EXPECT_EQ(std::get<event::PriceUpdate>(quotes[2]).update, price("C", 3));

  Order order;
  order.orderId = "o1";
  auto orders = ws_message_to_events(message::Orders{"ACC", {order}});
  const auto& e = std::get<event::Orders>(orders.at(0));
  EXPECT_EQ(e.account_id, "ACC");
  EXPECT_EQ(e.orders, std::vector<Order>{order});

  AccountMetrics metrics;
  metrics.equity = 5;
  auto m = ws_message_to_events(message::AccountMetrics{metrics, "ACC"});
  EXPECT_EQ(std::get<event::AccountMetrics>(m.at(0)).metrics, metrics);
  EXPECT_EQ(std::get<event::AccountMetrics>(m.at(0)).account_id, "ACC");
}

TEST(MessageEvents, AccountsBecomeAccountRecords) {
  DxTradeAccount full = wire_account(1001);
  full.accountCode = "CODE";
  full.cashType = "MARGIN";
  full.tradeAssetTypes = std::vector<std::string>{"STOCK", "OPTION"};
  full.currency = "USD";
  full.paperMoney = true;

  message::Accounts m;
  // Ids of each JSON kind become text: 1001 gives "1001", "ABC" gives ABC, null gives an empty id,
  // and 12.0 keeps its fraction as "12.0".
  m.available = {full, wire_account("ABC"), wire_account(nullptr), wire_account(12.0)};
  auto events = ws_message_to_events(std::move(m));
  const auto& e = std::get<event::Accounts>(events.at(0));
  ASSERT_EQ(e.available.size(), 4u);
  EXPECT_EQ(e.available[0], (Account{"1001", "CODE", "MARGIN",
                                     std::vector<std::string>{"STOCK", "OPTION"}, "USD", true}));
  EXPECT_EQ(e.available[1], account_with_id("ABC"));
  EXPECT_EQ(e.available[2].id, "");
  EXPECT_EQ(e.available[3].id, "12.0");
  // With no current account in the message, the event's current stays empty.
  EXPECT_FALSE(e.current.has_value());

  message::Accounts with_current;
  with_current.current = wire_account("ABC");
  auto current = ws_message_to_events(std::move(with_current));
  EXPECT_EQ(std::get<event::Accounts>(current.at(0)).current, account_with_id("ABC"));
}

TEST(MessageEvents, OtherWritesItsBodyCutTo200Characters) {
  // Compact JSON of 300 characters: {"k":"xxx..."} with sorted keys.
  JsonValue body = JsonValue::object();
  body["k"] = std::string(292, 'x');
  body["a"] = 1;
  const std::string compact = body.dump();
  // dump sorts keys, giving {"a":1,"k":"x...x"}: 7 characters for {"a":1, plus 4 for "k":, plus
  // 294 for the quoted string, plus 1 for the closing brace, which is 306.
  ASSERT_EQ(compact.size(), 300u + 6u);

  ::testing::internal::CaptureStderr();
  const auto events = ws_message_to_events(message::Other{"WHAT", body});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(events, IsEmpty());
  // The log gets the first 200 characters of the compact body and ends with a newline; no event is
  // produced.
  EXPECT_EQ(err, "[ws] Unhandled message type=WHAT body=" + compact.substr(0, 200) + "\n");
}

TEST(MessageEvents, ApplyingShortLocateOrdersUpsertsById) {
  AccountState state;
  ::testing::internal::CaptureStderr();
  apply_ws_events(state, message::ShortLocateOrders{{locate("1", ShortLocateStatus::Pending),
                                                     locate("2", ShortLocateStatus::Pending)}});
  // The second message's request "2" replaces the stored one in place. The count stays at 2 and
  // request "1" stays first.
  apply_ws_events(state, message::ShortLocateOrders{{locate("2", ShortLocateStatus::Accepted)}});
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(state.short_locate_requests.size(), 2u);
  EXPECT_EQ(state.short_locate_requests[0], locate("1", ShortLocateStatus::Pending));
  EXPECT_EQ(state.short_locate_requests[1], locate("2", ShortLocateStatus::Accepted));
}

TEST(MessageEvents, ApplyingAMessageSequenceBuildsTheState) {
  AccountState state;
  ::testing::internal::CaptureStderr();
  Order order;
  order.orderId = "o1";
  // Orders for an account before any account is known are buffered, then
  // installed by the accounts message that makes that account current.
  apply_ws_events(state, message::Orders{"1001", {order}});
  message::Accounts accounts;
  accounts.available = {wire_account(1001)};
  accounts.current = wire_account(1001);
  apply_ws_events(state, std::move(accounts));
  apply_ws_events(state, message::Quote{{price("A", 1)}});
  // A null-bodied Other only logs and leaves the state as it was.
  apply_ws_events(state, message::Other{"X", nullptr});
  ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(state.current_account.has_value());
  EXPECT_EQ(state.current_account->id, "1001");
  EXPECT_EQ(state.orders, std::vector<Order>{order});
  // Quotes are stored by symbol, so "A" finds its latest update.
  EXPECT_EQ(state.quotes.at("A").bid, 1.0);
}

}  // namespace

}  // namespace test_message_events
