// The TWS client against the in-repo fake gateway, at the lowest and the
// highest server version of the supported range.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_gateway.h"
#include "ibkr/tws/client.h"
#include "ibkr/tws/connection.h"
#include "ibkr/tws/requests.h"
#include "test_ports.h"

namespace test_tws_client {

namespace {

using namespace vexmoril::ibkr::tws;
using vexmoril::testing::closed_loopback_port;
using vexmoril::testing::FakeGateway;
using vexmoril::testing::GatewayError;
using vexmoril::testing::GatewayScript;
using vexmoril::testing::ScriptedOrder;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // for what must come: only a fault waits it out

// Options for most tests: a 2 s connect bound and an answer bound that defaults to kWait's 30 s.
// RequestTimeoutForAnswersThatNeverCome passes 100 ms and StreamsWhoseFirstAnswerNeverEndsTimeOut
// passes 1 s, so their timeouts come quickly.
ClientOptions quick(std::chrono::milliseconds answer_wait = 30s) {
  ClientOptions options;
  options.connect_timeout = 2000ms;
  options.request_timeout = answer_wait;
  return options;
}

// Builds both the row the fake gateway sends and the value the decoded row is compared with, so
// both sides of each equality come from one place. The exchange is fixed, so rows differ only by
// account, con_id, symbol and figures.
PositionRow position(std::string account, std::int32_t con_id, std::string symbol, double quantity, double cost) {
  PositionRow row;
  row.account = std::move(account);
  row.contract = stock_contract(std::move(symbol));
  row.contract.con_id = con_id;
  row.contract.exchange = "NASDAQ";
  row.position = quantity;
  row.avg_cost = cost;
  return row;
}

// Builds an open order for id: a BUY of 10 at a limit of 99.5. Only when status is given does it
// add a matching status message, with 4 filled and 6 remaining. Without one the gateway sends the
// open order alone, which the snapshot test relies on to expect statuses for ids 1, 3 and 5 only.
ScriptedOrder scripted_order(std::int32_t id, std::string symbol, std::string state,
                             std::optional<std::string> status) {
  ScriptedOrder o;
  o.open.contract = stock_contract(std::move(symbol));
  o.open.order.order_id = id;
  o.open.order.action = "BUY";
  o.open.order.total_quantity = 10;
  o.open.order.order_type = "LMT";
  o.open.order.lmt_price = 99.5;
  o.open.order.tif = "DAY";
  o.open.order.account = "DU1234567";
  o.open.state.status = std::move(state);
  if (status) {
    OrderStatus s;
    s.order_id = id;
    s.status = *status;
    s.filled = 4;
    s.remaining = 6;
    s.avg_fill_price = 99.25;
    o.status = s;
  }
  return o;
}

// Gives each entry its own con_id, currency and long name, so a reply routed to the wrong request
// shows up in a comparison. ConcurrentRequestsGetTheirOwnReplies gives each symbol two entries,
// with con_ids 100+i and 200+i.
ContractDetails details_of(std::string symbol, std::int32_t con_id, std::string currency = "USD") {
  ContractDetails d;
  d.contract = stock_contract(std::move(symbol));
  d.contract.con_id = con_id;
  d.contract.currency = std::move(currency);
  d.long_name = "LONG NAME " + d.contract.symbol;
  d.min_tick = 0.01;
  d.trading_hours = {"20240115:0400-20240115:2000", "20240116:CLOSED"};
  return d;
}

// Takes the next reply and returns it as alternative T of the Reply variant. next_for's result has
// three layers: an empty optional for a timeout, an error result for the end of the stream, then
// the variant itself. On a timeout, an end or the wrong alternative it records a non-fatal failure
// and returns a default T. The test then goes on, and its later comparisons fail as well.
template <class Reply, class T>
T expect_reply(ReplyStream<Reply>& stream) {
  auto reply = stream.next_for(kWait);
  if (!reply) {
    ADD_FAILURE() << "no reply in time";
    return T{};
  }
  if (!*reply) {
    ADD_FAILURE() << "stream ended: " << reply->error().text;
    return T{};
  }
  if (!std::holds_alternative<T>(**reply)) {
    // index() names the alternative by its position, the only thing that can be printed for any
    // variant.
    ADD_FAILURE() << "unexpected reply kind " << (**reply).index();
    return T{};
  }
  return std::get<T>(**reply);
}

// Reads and discards replies until the stream ends, then returns the ending error. Its kind tells
// how the stream ended: Finished, Timeout, Closed, Gateway, Protocol or a reset. Queued replies
// are skipped, so callers that care about them read them first with expect_reply. A timeout
// records a failure and returns a default Error.
template <class Reply>
Error expect_end(ReplyStream<Reply>& stream) {
  while (true) {
    auto reply = stream.next_for(kWait);
    if (!reply) {
      ADD_FAILURE() << "stream did not end in time";
      return {};
    }
    if (!*reply) return reply->error();
  }
}

// Waits for a call running on another thread. One that hangs is freed by
// closing the gateway's connections, so that a failing test fails rather
// than hanging in the future's destructor.
template <class T>
bool finishes(std::future<T>& call, FakeGateway& gateway) {
  if (call.wait_for(kWait) == std::future_status::ready) return true;
  // Closing the connections makes a client call that is still waiting end with a reset. That lets
  // call.wait() return instead of blocking, and the result stays in the future for the caller.
  gateway.close_connections();
  call.wait();
  return false;
}

// Every test runs once per server version given to INSTANTIATE_TEST_SUITE_P at the end. script()
// gives each test a gateway that reports that version and a first valid order id of 1001. Tests
// change single fields of it before building the FakeGateway.
class TwsClient : public ::testing::TestWithParam<std::int32_t> {
 protected:
  GatewayScript script() {
    GatewayScript s;
    s.server_version = GetParam();
    s.next_valid_id = 1001;
    return s;
  }
};

TEST_P(TwsClient, HandshakeStartApiAndManagedAccounts) {
  FakeGateway gateway(script());
  // connect performs the handshake and sends the start-API request. The connection time and the
  // account list checked below are the fake gateway's defaults.
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ((*client)->server_version(), GetParam());
  EXPECT_EQ((*client)->connection_time(), "20240115 10:23:45 EST");
  // The counter starts at the gateway's next valid id, 1001, and each call moves it on by one, so
  // the second call gives 1002.
  EXPECT_EQ((*client)->next_order_id(), 1001);
  EXPECT_EQ((*client)->next_order_id(), 1002);

  auto accounts = (*client)->managed_accounts();
  ASSERT_TRUE(accounts) << accounts.error().text;
  EXPECT_EQ(*accounts, "DU1234567");

  // The bytes the client must have written on connection 1: the handshake for versions 157 to 178,
  // then two frames, each a four-byte big-endian length followed by NUL-ended fields. The
  // start-API frame holds 71, 2, 2001 (the client id) and an empty field, 3+2+5+1 = 11 bytes,
  // hence 0x0b. The managed-accounts frame holds 17 and 1, 3+2 = 5 bytes. The explicit lengths 15
  // and 9 keep the embedded NULs in the strings.
  std::string expected = encode_handshake(157, 178) + std::string("\0\0\0\x0b" "71\0" "2\0" "2001\0" "\0", 15) +
                         std::string("\0\0\0\x05" "17\0" "1\0", 9);
  // Waiting until the managed-accounts request has arrived ensures every byte above has been read
  // before the comparison.
  ASSERT_TRUE(gateway.wait_for_requests(17, 1));
  EXPECT_EQ(gateway.received_bytes(1), expected);
}

TEST_P(TwsClient, ManagedAccountsKeepsTheTextAsSent) {
  auto s = script();
  // The account list is handed back unparsed, trailing comma included.
  s.managed_accounts = "DU111,U222,";
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 7, quick());
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->managed_accounts().value(), "DU111,U222,");
}

TEST_P(TwsClient, ConnectFailuresSayWhatHappened) {
  struct Case {
    const char* name;
    std::function<void(GatewayScript&)> setup;
    const char* text;
    ErrorKind kind;
  };
  // Each case changes one thing in the script and expects connect to fail with Connect kind and a
  // message containing the given text. find is used because the full messages carry more detail.
  // Versions 156 and 179 lie just outside the 157 to 178 range bounded by the suite's two
  // parameters.
  std::vector<Case> cases{
      {"rejected handshake", [](GatewayScript& s) { s.reject_handshake = true; }, "connection reset", ErrorKind::Connect},
      {"hello cut off", [](GatewayScript& s) { s.cut_hello = true; }, "failed to fill whole buffer", ErrorKind::Connect},
      {"client id in use",
       [](GatewayScript& s) { s.connect_error = GatewayError{326, "Unable to connect as the client id is already in use."}; },
       "connection reset: the gateway closed the connection during the handshake (TWS error 326: Unable to connect as "
       "the client id is already in use.)",
       ErrorKind::Connect},
      {"version too old", [](GatewayScript& s) { s.server_version = 156; }, "unsupported server version 156",
       ErrorKind::Connect},
      {"version too new", [](GatewayScript& s) { s.server_version = 179; }, "unsupported server version 179",
       ErrorKind::Connect},
  };
  for (const auto& c : cases) {
    auto s = script();
    c.setup(s);
    FakeGateway gateway(s);
    auto client = Client::connect(gateway.address(), 2001, quick());
    ASSERT_FALSE(client) << c.name;
    EXPECT_NE(client.error().text.find(c.text), std::string::npos) << c.name << ": " << client.error().text;
    EXPECT_EQ(client.error().kind, c.kind) << c.name;
  }

  // With nothing listening on the port, the operating system's refusal text is passed on in the
  // error.
  auto refused =
      Client::connect("127.0.0.1:" + std::to_string(closed_loopback_port()), 2001, quick());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("Connection refused"), std::string::npos) << refused.error().text;

  // No host, no port, an empty port, a port above 65535 and no host before the colon are each
  // rejected as invalid addresses.
  for (const char* address : {"", "localhost", "127.0.0.1:", "127.0.0.1:99999", ":4002"}) {
    auto bad = Client::connect(address, 2001, quick());
    ASSERT_FALSE(bad) << address;
    EXPECT_NE(bad.error().text.find("invalid gateway address"), std::string::npos) << address;
  }
}

TEST_P(TwsClient, GatewayThatNeverGetsReadyTimesOut) {
  auto s = script();
  // With no ready messages from the gateway, connect gives up after the 200 ms connect_timeout and
  // reports Timeout, not Connect.
  s.send_ready = false;
  FakeGateway gateway(s);
  ClientOptions options;
  options.connect_timeout = 200ms;
  auto client = Client::connect(gateway.address(), 2001, options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::Timeout);
}

TEST_P(TwsClient, ConnectionResetIsRecognisableAndTheNextRequestReconnects) {
  auto s = script();
  // The gateway drops the connection on the first three managed-accounts requests. Each of those
  // calls reports a reset, and each following call reconnects, so the fourth call succeeds on the
  // fourth connection.
  s.close_on_request[17] = 3;
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto accounts = (*client)->managed_accounts();
    ASSERT_FALSE(accounts) << attempt;
    EXPECT_TRUE(accounts.error().is_connection_reset()) << accounts.error().text;
    EXPECT_NE(accounts.error().text.find("connection reset"), std::string::npos);
  }
  auto accounts = (*client)->managed_accounts();
  ASSERT_TRUE(accounts) << accounts.error().text;
  EXPECT_EQ(*accounts, "DU1234567");
  auto starts = gateway.requests(71);
  // Four start-API requests: the first connect plus one reconnect per reset. Each repeats the same
  // fields with client id 2001, and the last arrives on connection 4, counting from 1.
  ASSERT_EQ(starts.size(), 4u);
  for (const auto& start : starts) EXPECT_EQ(start.fields, (std::vector<std::string>{"71", "2", "2001", ""}));
  EXPECT_EQ(starts.back().connection, 4u);
}

TEST_P(TwsClient, ConcurrentRequestsGetTheirOwnReplies) {
  auto s = script();
  // Eight symbols with two details each, and a two-row summary. Two threads ask for them at once,
  // 20 rounds each. Mismatches are counted in an atomic and checked once after both threads join.
  for (int i = 0; i < 8; ++i) {
    std::string symbol = "SYM" + std::to_string(i);
    s.contract_details[symbol] = {details_of(symbol, 100 + i), details_of(symbol, 200 + i, "EUR")};
  }
  s.summary = {{"DU1234567", "NetLiquidation", "1000.5", "USD"}, {"DU1234567", "BuyingPower", "4000", "USD"}};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  std::shared_ptr<Client> shared = *client;

  std::atomic<int> failures{0};
  auto worker = [&](int offset) {
    for (int round = 0; round < 20; ++round) {
      // round + offset wraps over the eight symbols. With offset 3 at round 6 this gives (6+3)%8 =
      // 1, SYM1, so the two threads ask for different symbols in the same round.
      int i = (round + offset) % 8;
      std::string symbol = "SYM" + std::to_string(i);
      auto details = shared->contract_details(stock_contract(symbol));
      if (!details || details->size() != 2 || (*details)[0].contract.con_id != 100 + i ||
          (*details)[1].contract.con_id != 200 + i) {
        ++failures;
      }
      auto summary = shared->account_summary("All", "NetLiquidation,BuyingPower");
      if (!summary) {
        ++failures;
        continue;
      }
      int rows = 0;
      // Reading to AccountSummaryEnd answers the request in full. The stream then goes out of
      // scope at the end of the round, and that is what sends the cancels counted below.
      while (true) {
        auto reply = summary->next_for(kWait);
        if (!reply || !*reply) {
          ++failures;
          break;
        }
        if (std::holds_alternative<AccountSummaryEnd>(**reply)) break;
        ++rows;
      }
      if (rows != 2) ++failures;
    }
  };
  std::thread a(worker, 0), b(worker, 3);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Each summary was cancelled with its own request id.
  auto requests = gateway.requests(62);
  auto cancels = gateway.requests(63);
  // Cancels can still be in flight after the joins, so the test waits for all 40 and reads them
  // again.
  ASSERT_TRUE(gateway.wait_for_requests(63, 40));
  cancels = gateway.requests(63);
  std::set<std::string> asked, cancelled;
  // Field 2 of both the summary request and its cancel is the request id. 2 threads × 20 rounds =
  // 40 distinct ids, equal to the cancelled set, shows that each summary had its own id and its
  // own cancel.
  for (const auto& r : requests) asked.insert(r.fields[2]);
  for (const auto& r : cancels) cancelled.insert(r.fields[2]);
  EXPECT_EQ(asked.size(), 40u);
  EXPECT_EQ(asked, cancelled);
}

TEST_P(TwsClient, PositionsSummaryAndOpenOrders) {
  auto s = script();
  // A negative and a fractional quantity check that a position size keeps its sign and fraction
  // through encoding and decoding.
  s.positions = {position("DU1234567", 4321, "AAPL", -100, 2.5), position("U999", 8314, "IBM", 0.5, 120)};
  s.summary = {{"DU1234567", "AccountType", "INDIVIDUAL", ""}, {"DU1234567", "NetLiquidation", "1000.5", "USD"}};
  // Order 5 comes with a status and order 6 without one, so the stream reads open, status, open,
  // end.
  s.open_orders = {scripted_order(5, "AAPL", "Submitted", "PreSubmitted"), scripted_order(6, "IBM", "Filled", {})};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);

  auto positions = (*client)->positions();
  ASSERT_TRUE(positions);
  auto first = expect_reply<PositionReply, PositionRow>(*positions);
  EXPECT_EQ(first, s.positions[0]);
  EXPECT_EQ((expect_reply<PositionReply, PositionRow>(*positions)), s.positions[1]);
  expect_reply<PositionReply, PositionEnd>(*positions);
  // An explicit cancel sends message 64, which the gateway is asked to have received.
  positions->cancel();
  ASSERT_TRUE(gateway.wait_for_requests(64, 1));

  auto summary = (*client)->account_summary("All", "AccountType,NetLiquidation");
  ASSERT_TRUE(summary);
  EXPECT_EQ((expect_reply<AccountSummaryReply, AccountSummaryRow>(*summary)), s.summary[0]);
  EXPECT_EQ((expect_reply<AccountSummaryReply, AccountSummaryRow>(*summary)), s.summary[1]);
  expect_reply<AccountSummaryReply, AccountSummaryEnd>(*summary);
  summary.value().cancel();
  ASSERT_TRUE(gateway.wait_for_requests(63, 1));
  // Fields 3 and 4 of the summary request are the group and the tags as given. Field 2 is the
  // request id, and the cancel must repeat it.
  auto asked = gateway.requests(62).at(0);
  EXPECT_EQ(asked.fields[3], "All");
  EXPECT_EQ(asked.fields[4], "AccountType,NetLiquidation");
  EXPECT_EQ(gateway.requests(63).at(0).fields[2], asked.fields[2]);

  auto orders = (*client)->all_open_orders();
  ASSERT_TRUE(orders);
  auto open5 = expect_reply<OpenOrderReply, OpenOrder>(*orders);
  EXPECT_EQ(open5.order.order_id, 5);
  EXPECT_EQ(open5.state.status, "Submitted");
  EXPECT_EQ(open5.order.lmt_price, 99.5);
  auto status5 = expect_reply<OpenOrderReply, OrderStatus>(*orders);
  EXPECT_EQ(status5, *s.open_orders[0].status);
  EXPECT_EQ((expect_reply<OpenOrderReply, OpenOrder>(*orders)).state.status, "Filled");
  expect_reply<OpenOrderReply, OpenOrderEnd>(*orders);
  // After its end marker the open-orders stream ends by itself with Finished, without any cancel.
  EXPECT_EQ(expect_end(*orders).kind, ErrorKind::Finished);

  // Empty answers end at once.
  gateway.update_script([](GatewayScript& g) {
    g.positions.clear();
    g.open_orders.clear();
  });
  // With nothing to send, each stream's first reply is its end marker.
  auto none = (*client)->all_open_orders();
  ASSERT_TRUE(none);
  expect_reply<OpenOrderReply, OpenOrderEnd>(*none);
  auto no_positions = (*client)->positions();
  ASSERT_TRUE(no_positions);
  expect_reply<PositionReply, PositionEnd>(*no_positions);
}

TEST_P(TwsClient, PositionRequestsFromTwoThreadsTakeTurns) {
  auto s = script();
  // Two threads ask for positions ten times each. All 20 requests reach the gateway, and every
  // stream gets exactly both rows and its own end, so rows are never split or doubled between
  // concurrent requests.
  s.positions = {position("DU1234567", 1, "AAA", 1, 1), position("DU1234567", 2, "BBB", 2, 2)};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  std::shared_ptr<Client> shared = *client;
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int round = 0; round < 10; ++round) {
      auto stream = shared->positions();
      if (!stream) {
        ++failures;
        continue;
      }
      int rows = 0;
      while (true) {
        auto reply = stream->next_for(kWait);
        if (!reply || !*reply) {
          ++failures;
          break;
        }
        if (std::holds_alternative<PositionEnd>(**reply)) break;
        ++rows;
      }
      if (rows != 2) ++failures;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(gateway.requests(61).size(), 20u);
}

TEST_P(TwsClient, PlaceOrderIsSentWithoutWaitingAndCancelFollowsTheOrder) {
  auto s = script();
  s.send_farm_notices = false;  // they would land among the order updates
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates);
  // try_next returns at once. An empty optional means nothing is queued yet, while an error result
  // would mean the stream had ended.
  EXPECT_FALSE(updates->try_next().has_value());

  Order order;
  order.action = "SELL";
  order.total_quantity = 5;
  order.order_type = "MKT";
  order.tif = "GTC";
  order.account = "DU1234567";
  std::int32_t id = (*client)->next_order_id();
  // place_order returns once the order is sent. The gateway's acknowledgement arrives later on the
  // order-updates stream.
  ASSERT_TRUE((*client)->place_order(id, stock_contract("AAPL"), order));
  ASSERT_TRUE(gateway.wait_for_requests(3, 1));
  auto placed = gateway.requests(3).at(0).fields;
  // The place-order message has 114 fields from server version 177 on and 110 below it, so the two
  // parameters check both layouts. The indices read below are the same in both.
  EXPECT_EQ(placed.size(), GetParam() >= 177 ? 114u : 110u);
  // Field 1 is the id from next_order_id, 1001. A market order has no limit price, so field 19 is
  // sent empty.
  EXPECT_EQ(placed[1], "1001");
  EXPECT_EQ(placed[16], "SELL");
  EXPECT_EQ(placed[17], "5");
  EXPECT_EQ(placed[18], "MKT");
  EXPECT_EQ(placed[19], "");
  EXPECT_EQ(placed[21], "GTC");
  EXPECT_EQ(placed[23], "DU1234567");

  auto open = expect_reply<OrderUpdate, OpenOrder>(*updates);
  EXPECT_EQ(open.order.order_id, 1001);
  EXPECT_EQ(open.state.status, "Submitted");
  // client_id in the echoed order is the 2001 given to connect.
  EXPECT_EQ(open.order.client_id, 2001);
  EXPECT_EQ((expect_reply<OrderUpdate, OrderStatus>(*updates)).status, "Submitted");

  // The cancel's own stream gets a PendingCancel status, then notice 202 for the order id, then
  // the Cancelled status.
  auto cancel = (*client)->cancel_order(1001);
  ASSERT_TRUE(cancel);
  EXPECT_EQ((expect_reply<CancelReply, OrderStatus>(*cancel)).status, "PendingCancel");
  auto confirmation = expect_reply<CancelReply, Notice>(*cancel);
  EXPECT_EQ(confirmation.code, 202);
  EXPECT_EQ(confirmation.id, 1001);
  EXPECT_EQ((expect_reply<CancelReply, OrderStatus>(*cancel)).status, "Cancelled");
  // The cancel message gains a fourth field from server version 169 on.
  EXPECT_EQ(gateway.requests(4).at(0).fields.size(), GetParam() >= 169 ? 4u : 3u);

  auto unknown = (*client)->cancel_order(4242);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((expect_reply<CancelReply, Notice>(*unknown)).code, 10147);
  // For an unknown order the 10147 notice is the only reply, and the stream stays open: a 50 ms
  // wait brings neither a reply nor an end.
  EXPECT_FALSE(unknown->next_for(50ms).has_value());  // no end of its own

  // Refused locally, nothing sent.
  order.total_quantity = std::numeric_limits<double>::infinity();
  // Refused marks input the client will not send, unlike Gateway errors, which come back from the
  // gateway.
  auto refused = (*client)->place_order((*client)->next_order_id(), stock_contract("AAPL"), order);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
}

TEST_P(TwsClient, OrderUpdatesCarryEveryKindAndAreTakenWithoutWaiting) {
  auto s = script();
  s.send_farm_notices = false;
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  // A client allows a single order-updates subscription, so a second is refused until the first is
  // given up. The gateway then pushes one message of each kind unasked, and they must come out in
  // push order.
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates);
  auto second = (*client)->order_updates();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Refused);

  Execution fill;
  fill.order_id = 5;
  fill.contract = stock_contract("AAPL");
  fill.exec_id = "0001f4e8.65a0.01.01";
  fill.time = "20240115  10:00:00";
  fill.account = "DU1234567";
  fill.side = "BOT";
  fill.shares = 10;
  fill.price = 150.25;
  fill.cum_qty = 10;
  fill.avg_price = 150.25;
  // The pending-price-revision flag is only carried from version 178 on, so below it the decoded
  // execution keeps false and the comparison still holds.
  fill.pending_price_revision = GetParam() >= 178;
  // The report carries the fill's exec_id, which ties it to the execution above.
  CommissionReport report{"0001f4e8.65a0.01.01", 1.0, "USD", std::nullopt, std::nullopt, 0};
  gateway.push_open_order(scripted_order(5, "AAPL", "Submitted", {}).open);
  gateway.push_order_status(*scripted_order(5, "AAPL", "Submitted", "Filled").status);
  gateway.push_execution(fill);
  gateway.push_commission(report);
  gateway.push_error(5, 399, "Order held until market opens");
  // An error with id -1 is connection-wide; it still reaches the order updates, as seen[5] checks.
  gateway.push_error(-1, 2104, "Market data farm connection is OK:usfarm");

  std::vector<OrderUpdate> seen;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // try_next never blocks, so the loop polls every 5 ms until six updates arrive or kWait passes.
  while (seen.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    auto update = updates->try_next();
    if (!update) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_TRUE(*update) << update->error().text;
    seen.push_back(**update);
  }
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(std::get<OpenOrder>(seen[0]).order.order_id, 5);
  EXPECT_EQ(std::get<OrderStatus>(seen[1]).status, "Filled");
  EXPECT_EQ(std::get<Execution>(seen[2]), fill);
  EXPECT_EQ(std::get<CommissionReport>(seen[3]), report);
  // An error pushed for order 5 arrives as a Notice with that id, code and text and an empty last
  // field.
  EXPECT_EQ(std::get<Notice>(seen[4]), (Notice{5, 399, "Order held until market opens", ""}));
  EXPECT_EQ(std::get<Notice>(seen[5]).id, -1);
  EXPECT_FALSE(updates->try_next().has_value());

  // Dropping the subscription frees the slot.
  updates->cancel();
  EXPECT_TRUE((*client)->order_updates());
}

TEST_P(TwsClient, AStreamNobodyReadsIsEndedRatherThanGrowing) {
  auto s = script();
  s.send_farm_notices = false;
  FakeGateway gateway(s);
  ClientOptions options = quick();
  // With at most 3 unread replies and nobody reading, the fourth pushed status ends the stream
  // instead of being queued. The three queued statuses can still be read in order, then the end
  // comes with Protocol kind.
  options.max_queued_replies = 3;
  auto client = Client::connect(gateway.address(), 2001, options);
  ASSERT_TRUE(client);
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates);
  for (int id = 1; id <= 4; ++id) gateway.push_order_status(*scripted_order(id, "AAPL", "Submitted", "Submitted").status);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!updates->ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  for (int id = 1; id <= 3; ++id) EXPECT_EQ((expect_reply<OrderUpdate, OrderStatus>(*updates)).order_id, id);
  auto end = expect_end(*updates);
  EXPECT_EQ(end.kind, ErrorKind::Protocol);
  EXPECT_NE(end.text.find("too many unread replies"), std::string::npos);
  EXPECT_TRUE((*client)->managed_accounts());  // the connection itself is fine
  // Status 6 has no open subscription to go to. The gateway answers in order, so the
  // managed-accounts answer two lines down comes after it.
  gateway.push_order_status(*scripted_order(6, "AAPL", "Submitted", "Submitted").status);
  EXPECT_TRUE(gateway.wait_for_requests(17, 1));
  EXPECT_TRUE((*client)->managed_accounts());  // the status above has been routed by now
  EXPECT_TRUE((*client)->order_updates());     // and the ended subscription gave up its slot
}

TEST_P(TwsClient, SymbolSearchAndContractDetails) {
  auto s = script();
  ContractDescription apple;
  apple.contract.con_id = 265598;
  apple.contract.symbol = "AAPL";
  apple.contract.sec_type = "STK";
  apple.contract.primary_exchange = "NASDAQ";
  apple.contract.currency = "USD";
  apple.derivative_sec_types = {"OPT", "WAR"};
  // The description is only sent from version 176 on, so the expected value sets it only then.
  if (GetParam() >= 176) apple.contract.description = "APPLE INC";
  s.symbol_samples["AAP"] = {apple};
  s.contract_details["AAPL"] = {details_of("AAPL", 265598), details_of("AAPL", 38708077, "MXN")};
  // An empty list for NONE is an answer with no rows. XYZ has no entry at all and gets error 200
  // instead.
  s.contract_details["NONE"] = {};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);

  auto found = (*client)->matching_symbols("AAP");
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], apple);
  // A search with no matching samples succeeds with an empty list.
  auto empty = (*client)->matching_symbols("ZZZZ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto details = (*client)->contract_details(stock_contract("AAPL"));
  ASSERT_TRUE(details) << details.error().text;
  ASSERT_EQ(details->size(), 2u);
  EXPECT_EQ((*details)[0], s.contract_details["AAPL"][0]);
  EXPECT_EQ((*details)[1].contract.currency, "MXN");
  auto no_details = (*client)->contract_details(stock_contract("NONE"));
  ASSERT_TRUE(no_details);
  EXPECT_TRUE(no_details->empty());
  auto unknown = (*client)->contract_details(stock_contract("XYZ"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Gateway);
  EXPECT_EQ(unknown.error().code, 200);
  // Gateway errors read "TWS error <code>: <message>", with the code also kept in the code field.
  EXPECT_EQ(unknown.error().text, "TWS error 200: No security definition has been found for the request");

  gateway.update_script([](GatewayScript& g) {
    // From here on every search request (81) gets error 321.
    g.error_for_request[81] = GatewayError{321, "Error validating request.-'bW' : cause - Invalid pattern"};
  });
  auto refused = (*client)->matching_symbols("AAP");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 321);
  EXPECT_NE(refused.error().text.find("Invalid pattern"), std::string::npos);
  // The connection is still good afterwards.
  EXPECT_TRUE((*client)->contract_details(stock_contract("AAPL")));
}

TEST_P(TwsClient, PnlUpdatesWithAndWithoutTheOptionalFigures) {
  auto s = script();
  // The second scripted update leaves both optional figures unset.
  s.pnl_updates = {Pnl{12.5, -3.25, 7.0}, Pnl{13.0, std::nullopt, std::nullopt}};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  auto pnl = (*client)->pnl("DU1234567");
  ASSERT_TRUE(pnl);
  EXPECT_EQ(pnl->next().value(), (Pnl{12.5, -3.25, 7.0}));
  EXPECT_EQ(pnl->next().value(), (Pnl{13.0, std::nullopt, std::nullopt}));
  auto request = gateway.requests(92).at(0).fields;
  // The request holds 92, the request id, the account and an empty last field.
  EXPECT_EQ(request.size(), 4u);
  EXPECT_EQ(request[2], "DU1234567");
  EXPECT_EQ(request[3], "");

  // Updates on cue; a malformed one is skipped; the shorter frame some
  // gateways send leaves the later figures unset.
  gateway.push_fields({"94", request[1], "oops", "", ""});
  gateway.push_fields({"94", request[1], "1.5"});
  gateway.push_pnl(Pnl{2.0, 1.0, std::nullopt});
  // The update with "oops" yielded nothing, so the next value is the three-field frame's 1.5, with
  // both later figures unset.
  EXPECT_EQ(pnl->next().value(), (Pnl{1.5, std::nullopt, std::nullopt}));
  EXPECT_EQ(pnl->next().value(), (Pnl{2.0, 1.0, std::nullopt}));

  pnl->cancel();
  ASSERT_TRUE(gateway.wait_for_requests(93, 1));
  // The cancel repeats the subscription's request id, field 1 of the request.
  EXPECT_EQ(gateway.requests(93).at(0).fields, (std::vector<std::string>{"93", request[1]}));

  // An error for the request ends the subscription.
  auto second = (*client)->pnl("DU1234567");
  ASSERT_TRUE(second);
  ASSERT_TRUE(gateway.wait_for_requests(92, 2));
  std::int32_t id = std::stoi(gateway.requests(92).at(1).fields[1]);
  gateway.push_error(id, 2100, "API client has been unsubscribed from account data.");  // a warning only
  gateway.push_error(id, 321, "Error validating request: invalid account");
  // The 2100 warning did not end the stream, so both scripted updates still come; only the 321
  // error ends it, with that code.
  EXPECT_EQ(second->next().value(), (Pnl{12.5, -3.25, 7.0}));
  EXPECT_EQ(second->next().value(), (Pnl{13.0, std::nullopt, std::nullopt}));
  auto end = second->next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, 321);
}

TEST_P(TwsClient, ConnectionLossEndsEveryWaiterAndTheNextRequestReconnects) {
  auto s = script();
  // The gateway ignores the managed-accounts, positions, summary, open-orders and details
  // requests, so those calls and streams are still waiting when the connection goes.
  s.ignore_requests = {17, 61, 62, 16, 9};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  std::shared_ptr<Client> shared = *client;

  auto positions = shared->positions();
  auto summary = shared->account_summary("All", "NetLiquidation");
  auto orders = shared->all_open_orders();
  auto pnl = shared->pnl("DU1234567");
  auto updates = shared->order_updates();
  auto cancel = shared->cancel_order(77);
  ASSERT_TRUE(positions && summary && orders && pnl && updates && cancel);
  // managed_accounts and contract_details block until answered, so they run on other threads. The
  // two waits below ensure both requests were sent before the connection goes.
  auto accounts = std::async(std::launch::async, [&] { return shared->managed_accounts(); });
  auto details = std::async(std::launch::async, [&] { return shared->contract_details(stock_contract("AAPL")); });
  ASSERT_TRUE(gateway.wait_for_requests(17, 1));
  ASSERT_TRUE(gateway.wait_for_requests(9, 1));

  // Half a frame, then the gateway goes away.
  gateway.push_raw(std::string("\0\0\0\x40" "63\0" "1\0", 10));
  gateway.close_connections();

  std::vector<Error> ends{expect_end(*positions), expect_end(*summary), expect_end(*orders), expect_end(*pnl),
                          expect_end(*updates), expect_end(*cancel)};
  ASSERT_EQ(accounts.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(details.wait_for(kWait), std::future_status::ready);
  ends.push_back(accounts.get().error());
  ends.push_back(details.get().error());
  for (const auto& e : ends) {
    EXPECT_TRUE(e.is_connection_reset()) << e.text;
    EXPECT_NE(e.text.find("connection reset"), std::string::npos) << e.text;
  }
  EXPECT_NE(ends[0].text.find("failed to fill whole buffer"), std::string::npos) << ends[0].text;
  // connected() reports the loss until a request reconnects.
  EXPECT_FALSE(shared->connected());

  // A request after the loss connects again under the same client id.
  gateway.update_script([](GatewayScript& g) { g.ignore_requests.clear(); });
  auto again = shared->managed_accounts();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(shared->connected());
  // Two start-API requests: the first connection and the reconnect made by managed_accounts. Field
  // 2 is the client id.
  ASSERT_EQ(gateway.requests(71).size(), 2u);
  EXPECT_EQ(gateway.requests(71)[1].fields[2], "2001");
  // The order id counter never goes back.
  EXPECT_GE(shared->next_order_id(), 1001);
}

TEST_P(TwsClient, RequestTimeoutForAnswersThatNeverCome) {
  auto s = script();
  s.ignore_requests = {17, 81, 9};
  FakeGateway gateway(s);
  // With a 100 ms answer bound, ignored one-shot requests fail with Timeout and a message naming
  // the request. The symbol search is the exception: it ends empty instead of failing.
  auto client = Client::connect(gateway.address(), 2001, quick(100ms));
  ASSERT_TRUE(client);
  auto accounts = (*client)->managed_accounts();
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(accounts.error().text,
            "timed out after 100 ms waiting for the gateway's answer to the managed-accounts request");
  EXPECT_TRUE((*client)->matching_symbols("AAPL").value().empty());
  auto details = (*client)->contract_details(stock_contract("AAPL"));
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().kind, ErrorKind::Timeout);
  // The requests that gave up leave nothing behind: the next one gets its
  // answer. On a loaded machine that answer too can take longer than the
  // short bound, so a request that times out is asked again.
  gateway.update_script([](GatewayScript& g) { g.ignore_requests.clear(); });
  auto answered = (*client)->managed_accounts();
  // Up to 100 tries, retried only on Timeout; any other failure stops the loop and fails the
  // assertion below.
  for (int attempt = 1; !answered && answered.error().kind == ErrorKind::Timeout && attempt < 100; ++attempt) {
    answered = (*client)->managed_accounts();
  }
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(*answered, "DU1234567");
}

// Requests without a request id, and the summary, are bounded up to the end
// of their first answer; what follows it, like subscriptions, is not. The
// bound is long enough for the row pushed in between, and the answer at the
// end, to come within it on a loaded machine.
TEST_P(TwsClient, StreamsWhoseFirstAnswerNeverEndsTimeOut) {
  auto s = script();
  s.ignore_requests = {61, 16, 62};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick(1s));
  ASSERT_TRUE(client);

  auto positions = (*client)->positions();
  ASSERT_TRUE(positions);
  // A position row pushed by hand in the gateway's field layout, with con_id 4321. The positions
  // stream takes it although its request was ignored.
  gateway.push_fields({"61", "3", "DU1234567", "4321", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "NMS",
                       "5", "2.5"});
  EXPECT_EQ((expect_reply<PositionReply, PositionRow>(*positions)).contract.con_id, 4321);
  // Without the end marker the first answer never finishes. The stream ends with Timeout about 1 s
  // after the request, and the message names the positions request.
  Error end = expect_end(*positions);
  EXPECT_EQ(end.kind, ErrorKind::Timeout) << end.text;
  EXPECT_NE(end.text.find("positions request"), std::string::npos) << end.text;
  auto orders = (*client)->all_open_orders();
  ASSERT_TRUE(orders);
  EXPECT_EQ(expect_end(*orders).kind, ErrorKind::Timeout);
  auto summary = (*client)->account_summary("All", "NetLiquidation");
  ASSERT_TRUE(summary);
  EXPECT_EQ(expect_end(*summary).kind, ErrorKind::Timeout);

  // Once answered, a stream waits for its updates without the bound.
  gateway.update_script([](GatewayScript& g) { g.ignore_requests.clear(); });
  positions->cancel();
  auto answered = (*client)->positions();
  ASSERT_TRUE(answered);
  expect_reply<PositionReply, PositionEnd>(*answered);
  // After PositionEnd the 1 s bound no longer applies: 1.5 s pass with neither a reply nor an end.
  EXPECT_FALSE(answered->next_for(1500ms).has_value());
}

// A search whose replies end without an answer found nothing; one the
// gateway refuses, or that cannot be sent, is an error.
TEST_P(TwsClient, SymbolSearchEndedWithoutAnAnswerFindsNothing) {
  auto s = script();
  // The gateway drops the connection on the first search request. The search reports an empty
  // result, not a reset.
  s.close_on_request[81] = 1;
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  auto found = (*client)->matching_symbols("AAPL");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_TRUE(found->empty());

  // An explicit error for the search is still reported, with Gateway kind.
  gateway.update_script([](GatewayScript& g) { g.error_for_request[81] = {321, "Error validating request"}; });
  auto refused = (*client)->matching_symbols("AAPL");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Gateway);
}

TEST_P(TwsClient, ReconnectFailureIsTheRequestsFailure) {
  auto gateway = std::make_unique<FakeGateway>(script());
  auto client = Client::connect(gateway->address(), 2001, quick());
  ASSERT_TRUE(client);
  auto pnl = (*client)->pnl("DU1234567");
  ASSERT_TRUE(pnl);
  // With the gateway destroyed, the open subscription ends as a reset. The next request's attempt
  // to reconnect is refused, and that connect failure becomes the request's own error.
  gateway.reset();  // the gateway is gone for good
  EXPECT_TRUE(expect_end(*pnl).is_connection_reset());
  auto accounts = (*client)->managed_accounts();
  ASSERT_FALSE(accounts);
  EXPECT_NE(accounts.error().text.find("Connection refused"), std::string::npos) << accounts.error().text;
}

TEST_P(TwsClient, MalformedMessagesAreReportedOrSkipped) {
  auto s = script();
  // Contract-details requests are ignored, so the test can push the reply itself.
  s.ignore_requests = {9};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);

  // A malformed reply to a one-shot request fails that request only.
  auto details = std::async(std::launch::async, [&] { return (*client)->contract_details(stock_contract("AAPL")); });
  ASSERT_TRUE(gateway.wait_for_requests(9, 1));
  std::string req_id = gateway.requests(9).at(0).fields[2];
  // An unknown message id is skipped and does not affect the pending request.
  gateway.push_fields({"999", "1", "unknown message"});
  // A details frame far shorter than its layout; below version 164 the layout has one more field
  // before the request id. The frame fails only the details request, with Protocol kind.
  gateway.push_fields(GetParam() < 164 ? std::vector<std::string>{"10", "8", req_id, "AAPL", "STK"}
                                       : std::vector<std::string>{"10", req_id, "AAPL", "STK"});
  ASSERT_EQ(details.wait_for(kWait), std::future_status::ready);
  auto failed = details.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Protocol);
  EXPECT_NE(failed.error().text.find("malformed"), std::string::npos);

  // Malformed stream items and unknown messages are skipped.
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates);
  // Frames too short or with a non-numeric field are dropped, so status 6 is the first update seen
  // and the connection stays up.
  gateway.push_fields({"3", "5", "Submitted", "not a number"});
  gateway.push_fields({"5", "5"});
  gateway.push_order_status(*scripted_order(6, "AAPL", "Submitted", "Submitted").status);
  EXPECT_EQ((expect_reply<OrderUpdate, OrderStatus>(*updates)).order_id, 6);
  EXPECT_TRUE((*client)->connected());
  EXPECT_TRUE((*client)->managed_accounts());

  // A length beyond the limit drops the connection; nothing that size is
  // allocated, and the next request reconnects.
  gateway.push_raw(std::string("\x01\x00\x00\x00", 4));
  auto end = expect_end(*updates);
  EXPECT_TRUE(end.is_connection_reset()) << end.text;
  EXPECT_NE(end.text.find("more than the limit"), std::string::npos) << end.text;
  EXPECT_TRUE((*client)->managed_accounts());
  // The second start-API request is the reconnect made by managed_accounts.
  EXPECT_EQ(gateway.requests(71).size(), 2u);
}

// 26 bytes that once ended the process: a count whose product with the
// fields per item wraps around, sent unasked right after connect.
TEST_P(TwsClient, AHostileCountFailsThatMessageOnly) {
  auto s = script();
  // Message 79 is sent unasked right after start. Only that message is rejected and the connection
  // stays up, so a single start-API request is seen.
  s.after_start = {{"79", "-1", "3074457345618258603", "1", "2"}};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ((*client)->managed_accounts().value(), "DU1234567");
  EXPECT_TRUE((*client)->connected());
  EXPECT_EQ(gateway.requests(71).size(), 1u);
}

// Whatever a callback throws stays on the socket thread: the connection ends
// as lost, and the process goes on.
TEST_P(TwsClient, AThrowingCallbackEndsOnlyTheConnection) {
  FakeGateway gateway(script());
  std::promise<Error> lost;
  ConnectionCallbacks callbacks;
  // Every frame makes the handler throw, so the very first frame after open ends the connection.
  callbacks.on_frame = [](std::int32_t, const std::vector<std::string_view>&) {
    throw std::runtime_error("handler failed");
  };
  callbacks.on_lost = [&](const Error& why) { lost.set_value(why); };
  auto connection = Connection::open(gateway.address(), 2001, 2000ms, kMaxMessageLength, std::move(callbacks));
  ASSERT_TRUE(connection) << connection.error().text;
  auto ended = lost.get_future();
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  Error why = ended.get();
  EXPECT_TRUE(why.is_connection_reset()) << why.text;
  EXPECT_NE(why.text.find("handler failed"), std::string::npos) << why.text;
  // Once the connection is lost, send reports failure.
  EXPECT_FALSE((*connection)->send("more"));
}

TEST_P(TwsClient, DroppingTheClientEndsItsStreams) {
  FakeGateway gateway(script());
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  auto pnl = (*client)->pnl("DU1234567");
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(pnl && updates);
  // The 20 ms sleep gives the async next() time to start blocking before the last owner of the
  // client is dropped.
  auto waiting = std::async(std::launch::async, [&] { return pnl->next(); });
  std::this_thread::sleep_for(20ms);
  client->reset();
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  auto end = waiting.get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ErrorKind::Closed);
  // The order-updates stream, which nobody was waiting on, ends with Closed too.
  EXPECT_EQ(expect_end(*updates).kind, ErrorKind::Closed);
  // Cancelling after the client is gone is harmless, and so is using a
  // stream that was moved from.
  pnl->cancel();
  PnlSubscription moved = std::move(*pnl);
  EXPECT_EQ(pnl->next().error().kind, ErrorKind::Closed);
  EXPECT_EQ(pnl->try_next()->error().kind, ErrorKind::Closed);
  EXPECT_EQ(moved.next().error().kind, ErrorKind::Closed);
  updates->cancel();
}

TEST_P(TwsClient, OpenOrderSnapshotTakenWithNextLikeTheBackEndDoes) {
  auto s = script();
  // Odd ids get a PreSubmitted status and even ids none, so statuses are expected for 1, 3 and 5
  // only.
  for (int id = 1; id <= 6; ++id) {
    s.open_orders.push_back(scripted_order(id, "SYM" + std::to_string(id), "Submitted",
                                           id % 2 ? std::optional<std::string>("PreSubmitted") : std::nullopt));
  }
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  auto stream = (*client)->all_open_orders();
  ASSERT_TRUE(stream);
  std::vector<std::int32_t> opened, statuses;
  std::optional<Error> end;
  // Blocking next() is called until it returns an error. The end marker matches neither branch,
  // and the following call then ends the stream with Finished.
  while (true) {
    TwsResult<OpenOrderReply> reply = stream->next();
    if (!reply) {
      end = reply.error();
      break;
    }
    if (auto* status = std::get_if<OrderStatus>(&*reply)) {
      EXPECT_EQ(status->status, "PreSubmitted");
      statuses.push_back(status->order_id);
    } else if (auto* open = std::get_if<OpenOrder>(&*reply)) {
      opened.push_back(open->order.order_id);
    }
  }
  EXPECT_EQ(opened, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{1, 3, 5}));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, ErrorKind::Finished);
}

TEST_P(TwsClient, AnErrorWithoutAnIdEndsTheRequestsWithoutAnId) {
  const GatewayError read_only{321, "Error validating request.-'bN' : cause - The API interface is currently in "
                                    "Read-Only mode."};
  const std::string expected = "TWS error 321: " + read_only.text;
  // Each request run to the end of its answer: success, or its failure.
  struct Case {
    const char* name;
    std::int32_t msg_id;
    std::function<TwsResult<void>(Client&)> run;
  };
  // Reads a stream to its End marker and turns a timeout, a failed request or an ended stream into
  // an error. The template lambda serves both stream types, and End is passed only for its type.
  auto until_end = []<class Reply, class End>(TwsResult<ReplyStream<Reply>> stream, End) -> TwsResult<void> {
    if (!stream) return std::unexpected(stream.error());
    while (true) {
      auto reply = stream->next_for(kWait);
      if (!reply) return std::unexpected(Error{ErrorKind::Timeout, 0, "no answer"});
      if (!*reply) return std::unexpected(reply->error());
      if (std::holds_alternative<End>(**reply)) return {};
    }
  };
  std::vector<Case> cases{
      {"managed accounts", 17,
       [](Client& c) -> TwsResult<void> {
         auto accounts = c.managed_accounts();
         if (!accounts) return std::unexpected(accounts.error());
         return {};
       }},
      {"positions", 61, [&](Client& c) { return until_end(c.positions(), PositionEnd{}); }},
      {"open orders", 16, [&](Client& c) { return until_end(c.all_open_orders(), OpenOrderEnd{}); }},
  };
  for (const auto& c : cases) {
    auto s = script();
    // The read-only error is answered to this case's request, which carries no request id of its
    // own.
    s.error_for_request[c.msg_id] = read_only;
    FakeGateway gateway(s);
    auto client = Client::connect(gateway.address(), 2001, quick());
    ASSERT_TRUE(client) << c.name;
    // The call runs on another thread and is bounded by finishes, so a request that is never ended
    // fails the test instead of hanging it.
    auto result = std::async(std::launch::async, [&] { return c.run(**client); });
    ASSERT_TRUE(finishes(result, gateway)) << c.name;
    auto failed = result.get();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind, ErrorKind::Gateway) << c.name;
    EXPECT_EQ(failed.error().code, 321) << c.name;
    EXPECT_EQ(failed.error().text, expected) << c.name;
    // The request's slot is free again and the connection is fine.
    gateway.update_script([](GatewayScript& g) { g.error_for_request.clear(); });
    auto again = std::async(std::launch::async, [&] { return c.run(**client); });
    ASSERT_TRUE(finishes(again, gateway)) << c.name;
    auto second = again.get();
    EXPECT_TRUE(second) << c.name << ": " << second.error().text;
    EXPECT_TRUE((*client)->connected()) << c.name;
  }
}

// Notices with id -1 must not end anything. The 322 error then ends only the id-less requests
// still waiting for their first answer: managed accounts and the open-orders snapshot.
TEST_P(TwsClient, OnlyErrorsEndIdLessRequestsAndOnlyThoseStillWaiting) {
  auto s = script();
  s.send_farm_notices = false;
  s.positions = {position("DU1234567", 1, "AAA", 1, 1)};
  s.ignore_requests = {17, 16};
  FakeGateway gateway(s);
  auto client = Client::connect(gateway.address(), 2001, quick());
  ASSERT_TRUE(client);
  std::shared_ptr<Client> shared = *client;

  auto positions = shared->positions();  // answered in full: an established subscription
  ASSERT_TRUE(positions);
  expect_reply<PositionReply, PositionRow>(*positions);
  expect_reply<PositionReply, PositionEnd>(*positions);
  auto pnl = shared->pnl("DU1234567");
  auto updates = shared->order_updates();
  auto orders = shared->all_open_orders();
  ASSERT_TRUE(pnl && updates && orders);
  auto accounts = std::async(std::launch::async, [&] { return shared->managed_accounts(); });
  ASSERT_TRUE(gateway.wait_for_requests(17, 1));
  ASSERT_TRUE(gateway.wait_for_requests(16, 1));

  // Warnings and connection notices first; the error after them is the one
  // that ends the waiting requests.
  const std::vector<std::int32_t> notices{2104, 2100, 2158, 399, 1100, 1102};
  // Warning and connection codes are pushed with id -1 ahead of the real error.
  for (std::int32_t code : notices) gateway.push_error(-1, code, "notice " + std::to_string(code));
  gateway.push_error(-1, 322, "Error processing request");

  ASSERT_TRUE(finishes(accounts, gateway));
  auto refused = accounts.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 322);
  EXPECT_EQ(refused.error().text, "TWS error 322: Error processing request");
  auto end = expect_end(*orders);
  EXPECT_EQ(end.code, 322);
  EXPECT_EQ(end.kind, ErrorKind::Gateway);

  // Nothing else ended: the answered positions subscription, the pnl
  // subscription (it has an id of its own) and the order updates, which see
  // every notice and the error.
  EXPECT_FALSE(positions->ended());
  EXPECT_FALSE(positions->try_next().has_value());
  EXPECT_FALSE(pnl->ended());
  std::vector<std::int32_t> seen;
  // Order updates receive every notice and then the error, in push order, without ending.
  for (std::size_t i = 0; i < notices.size() + 1; ++i) {
    seen.push_back((expect_reply<OrderUpdate, Notice>(*updates)).code);
  }
  auto all = notices;
  all.push_back(322);
  EXPECT_EQ(seen, all);
  EXPECT_FALSE(updates->ended());
  EXPECT_TRUE(shared->connected());
}

TEST_P(TwsClient, WhatWasSentRightBeforeTheClientIsDroppedReachesTheGateway) {
  struct Case {
    const char* name;
    std::int32_t msg_id;
    // Each case sends its last request and drops the client at once. Over five connections to one
    // gateway the count of that request must reach the round number, so each send arrives even
    // though the client is dropped.
    std::function<void(std::shared_ptr<Client>&)> run;  // ends by dropping the client
  };
  std::vector<Case> cases{
      {"reqPnL", 92,
       [](std::shared_ptr<Client>& c) {
         auto pnl = c->pnl("DU1234567");
         ASSERT_TRUE(pnl);
         c.reset();
       }},
      {"cancelPositions", 64,
       [](std::shared_ptr<Client>& c) {
         auto positions = c->positions();
         ASSERT_TRUE(positions);
         expect_reply<PositionReply, PositionEnd>(*positions);
         positions->cancel();
         c.reset();
       }},
      {"cancelAccountSummary", 63,
       [](std::shared_ptr<Client>& c) {
         auto summary = c->account_summary("All", "NetLiquidation");
         ASSERT_TRUE(summary);
         expect_reply<AccountSummaryReply, AccountSummaryEnd>(*summary);
         summary->cancel();
         c.reset();
       }},
  };
  for (const auto& c : cases) {
    FakeGateway gateway(script());
    for (std::size_t round = 1; round <= 5; ++round) {
      auto client = Client::connect(gateway.address(), 2001, quick());
      ASSERT_TRUE(client) << c.name;
      c.run(*client);
      // The count is cumulative over the rounds, so round n expects n such requests.
      EXPECT_TRUE(gateway.wait_for_requests(c.msg_id, round)) << c.name << " round " << round;
    }
  }
}

TEST_P(TwsClient, ClosingDoesNotWaitLongForAGatewayThatStoppedReading) {
  auto s = script();
  s.stop_reading_after_start = true;
  // The gateway stops reading and sends no acknowledgements, so the orders below fill the socket
  // buffers. place_order still returns success for each.
  s.acknowledge_orders = false;
  FakeGateway gateway(s);
  ClientOptions options = quick();
  options.close_timeout = 100ms;
  auto client = Client::connect(gateway.address(), 2001, options);
  ASSERT_TRUE(client);
  // Far more than the socket buffers on both sides hold.
  Order order;
  order.action = "BUY";
  order.total_quantity = 1;
  order.order_type = "MKT";
  order.tif = "DAY";
  // 1 << 20 = 1,048,576 characters per order reference, 32 MiB over the 32 orders.
  order.order_ref = std::string(1 << 20, 'r');
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE((*client)->place_order((*client)->next_order_id(), stock_contract("AAPL"), order));
  }
  // Destroying the client must return, bounded by the 100 ms close_timeout, well within kWait.
  // finishes closes the gateway's side if it does not.
  auto dropped = std::async(std::launch::async, [&] { client->reset(); });
  EXPECT_TRUE(finishes(dropped, gateway));
}

// 157 and 178, the two ends of the supported range. The name generator makes test names end in
// sv157 and sv178.
INSTANTIATE_TEST_SUITE_P(ServerVersions, TwsClient, ::testing::Values(157, 178),
                         [](const auto& info) { return "sv" + std::to_string(info.param); });

}  // namespace

}  // namespace test_tws_client
