// The broker operations of the Interactive Brokers back end against the
// in-repo fake gateway on 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_gateway.h"
#include "fast_timings.h"
#include "ibkr/connect.h"

namespace test_ibkr_operations {

using namespace vexmoril;
using vexmoril::testing::FakeGateway;
using vexmoril::testing::fast_timings;
using vexmoril::testing::GatewayError;
using vexmoril::testing::GatewayScript;
namespace tws = vexmoril::ibkr::tws;
using namespace std::chrono_literals;

namespace {

// A connected broker over its own fake gateway; disconnected at the end.
class Connected {
 public:
  // Points a config at this fixture's own gateway and connects with the given timings. A failed
  // connect throws, so the test stops instead of running without a broker.
  explicit Connected(GatewayScript script, ibkr::Timings timings = fast_timings())
      : gateway_(std::move(script)) {
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = gateway_.address();
    config.account.allow_live = true;
    auto connected = ibkr::connect(config, timings);
    if (!connected) throw std::runtime_error(connected.error().message());
    // Kept in an optional because a connection exists only after connect succeeds; the destructor
    // disconnects only when one was made.
    connection_.emplace(*std::move(connected));
  }
  // The disconnect runs before gateway_ is destroyed, since members are destroyed after the
  // destructor body, in reverse declaration order.
  ~Connected() {
    if (connection_) connection_->broker->disconnect();
  }
  Broker& broker() { return *connection_->broker; }
  FakeGateway& gateway() { return gateway_; }

 private:
  // Declared before connection_, so the gateway is constructed before the constructor body
  // connects to its address.
  FakeGateway gateway_;
  std::optional<BrokerConnection> connection_;
};

// next_valid_id 100 is why the first placed order in each test is numbered 100.
GatewayScript account_script(std::string accounts = "DU111") {
  GatewayScript script;
  script.managed_accounts = std::move(accounts);
  script.next_valid_id = 100;
  return script;
}

// Turns a non-config error into text that cannot equal an expected message, so a wrong error kind
// fails the comparison and shows the real message.
std::string config_text(const BrokerError& error) {
  const auto* config = error.get_if<BrokerError::Config>();
  return config ? config->text : "(not a config error: " + error.message() + ")";
}

// avg_cost is fixed because the tests look only at the account, id, symbol and quantity.
tws::PositionRow position_row(std::string account, std::int32_t con_id, std::string symbol, double position) {
  tws::PositionRow row;
  row.account = std::move(account);
  row.contract.con_id = con_id;
  row.contract.symbol = std::move(symbol);
  row.position = position;
  row.avg_cost = 10;
  return row;
}

// Inputs are normalised before sending: anything but an exact BUY becomes SELL, market orders drop
// the limit price, and times in force other than GTC and IOC become DAY. For example, row two
// sends SELL, MKT, no limit and DAY.
TEST(IbkrOperations, PlacedOrdersReachTheGatewayAsMapped) {
  Connected c(account_script());
  Broker& broker = c.broker();

  struct Case {
    std::string side, type;
    std::optional<double> limit;
    std::string tif;
    std::string expected_side, expected_type;
    std::optional<double> expected_limit;
    std::string expected_tif;
  };
  const Case cases[] = {
      {"BUY", "LIMIT", 150.5, "GTC", "BUY", "LMT", 150.5, "GTC"},
      {"buy", "MARKET", 99.0, "GTD", "SELL", "MKT", std::nullopt, "DAY"},
      {"SELL", "MARKET", std::nullopt, "IOC", "SELL", "MKT", std::nullopt, "IOC"},
      {"", "LIMIT", 1.25, "day", "SELL", "LMT", 1.25, "DAY"},
  };
  // One id is handed out per accepted order, counting up from the gateway's next valid id.
  std::int32_t next_id = 100;
  for (const auto& k : cases) {
    const auto reply = broker.place_order("AAPL", k.side, k.type, 3, k.limit, k.tif, "OPEN", "x");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, fmt::format("Order {} submitted", next_id++));
  }
  // What went out: placeOrder fields as the protocol lays them out (symbol at
  // 3, exchange 9, currency 11, action 16, quantity 17, type 18, limit 19,
  // time in force 21, account 23).
  ASSERT_TRUE(c.gateway().wait_for_requests(3, std::size(cases)));
  const auto sent = c.gateway().requests(3);
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& f = sent[i].fields;
    ASSERT_GT(f.size(), 23u);
    EXPECT_EQ(f[1], std::to_string(100 + i));
    EXPECT_EQ(f[3], "AAPL");
    EXPECT_EQ(f[9], "SMART");
    EXPECT_EQ(f[11], "USD");
    EXPECT_EQ(f[16], cases[i].expected_side) << i;
    EXPECT_EQ(std::stod(f[17]), 3.0);
    EXPECT_EQ(f[18], cases[i].expected_type) << i;
    // An empty limit field stands for no price, matching the expected nullopt of the market rows.
    EXPECT_EQ(f[19].empty() ? std::nullopt : std::optional<double>(std::stod(f[19])), cases[i].expected_limit) << i;
    EXPECT_EQ(f[21], cases[i].expected_tif) << i;
    EXPECT_EQ(f[23], "DU111");
  }

  // The acknowledged orders come back mapped from the open-order snapshot
  // (acknowledgements still on their way may show up in it a second time).
  const auto orders = broker.open_orders();
  ASSERT_TRUE(orders);
  const auto first = std::find_if(orders->begin(), orders->end(),
                                  [](const Order& o) { return o.orderId == "100"; });
  ASSERT_NE(first, orders->end());
  EXPECT_EQ(first->instrument, "AAPL");
  EXPECT_EQ(first->type, "LIMIT");
  EXPECT_EQ(first->limitPrice, 150.5);
  EXPECT_EQ(first->tif, "GTC");
}

// Validation runs before any id is taken or any message is sent. A limit order needs a price, and
// only exact MARKET and LIMIT are accepted.
TEST(IbkrOperations, RefusedPlacementsSendNothing) {
  Connected c(account_script());
  struct Case {
    std::string type;
    std::optional<double> limit;
    std::string error;
  };
  const Case cases[] = {
      {"LIMIT", std::nullopt, "Limit price required for LIMIT orders"},
      {"market", 1.0, "Unsupported order type: market"},
      {"STOP", 1.0, "Unsupported order type: STOP"},
      {"STOP_LIMIT", 1.0, "Unsupported order type: STOP_LIMIT"},
      {"", std::nullopt, "Unsupported order type: "},
  };
  for (const auto& k : cases) {
    const auto reply = c.broker().place_order("AAPL", "BUY", k.type, 1, k.limit, "DAY", {}, {});
    ASSERT_FALSE(reply) << k.type;
    EXPECT_EQ(config_text(reply.error()), k.error);
  }
  EXPECT_TRUE(c.gateway().requests(3).empty());
  // The order id counter was not touched either.
  EXPECT_EQ(*c.broker().place_order("AAPL", "BUY", "MARKET", 1, {}, "DAY", {}, {}), "Order 100 submitted");
}

// The id text is parsed as a whole signed 32-bit integer. A leading plus and leading zeros pass;
// spaces, decimals, empty text and values past the int32 range fail. The account text plays no
// part in these results.
TEST(IbkrOperations, CancelParsesTheOrderIdAndWaitsForTheConfirmation) {
  Connected c(account_script());
  Broker& broker = c.broker();
  ASSERT_TRUE(broker.place_order("AAPL", "BUY", "LIMIT", 1, 10.0, "DAY", {}, {}));  // order 100

  for (const char* text : {"abc", "", "+", "2147483648", " 1", "1.0"}) {
    const auto reply = broker.cancel_order("DU111", text);
    ASSERT_FALSE(reply) << text;
    EXPECT_EQ(config_text(reply.error()), fmt::format("Invalid order ID: {}", text));
  }
  // No type-4 cancel message goes out for a refused id.
  EXPECT_TRUE(c.gateway().requests(4).empty());

  // An order TWS knows: confirmed by its status. Ids unknown to TWS get only a
  // notice, so the wait runs into our bound and still reports success.
  EXPECT_EQ(*broker.cancel_order("ignored", "+100"), "Order 100 cancelled");
  EXPECT_EQ(*broker.cancel_order("", "042"), "Order 42 cancelled");
  EXPECT_EQ(*broker.cancel_order("", "-5"), "Order -5 cancelled");
  const auto sent = c.gateway().requests(4);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].fields.at(2), "100");
  EXPECT_EQ(sent[1].fields.at(2), "42");
  EXPECT_EQ(sent[2].fields.at(2), "-5");
}

// The long cancel_wait keeps the bound from ending the wait, so only the replies decide it. A
// PendingCancel status and error 202 must not end the wait; only a Cancelled status does.
TEST(IbkrOperations, CancelSkipsOtherRepliesUntilCancelled) {
  GatewayScript script = account_script();
  // Order 77 is unknown to the gateway: we answer its cancellation by hand.
  ibkr::Timings timings = fast_timings();
  timings.cancel_wait = 60s;
  Connected c(std::move(script), timings);

  // cancel_order runs on another thread because it blocks until the confirmation. The lambda
  // captures c by reference, and the waits and get below make it finish while c is still alive.
  auto cancelled = std::async(std::launch::async, [&] { return c.broker().cancel_order("", "77"); });
  ASSERT_TRUE(c.gateway().wait_for_requests(4, 1));
  tws::OrderStatus pending;
  pending.order_id = 77;
  pending.status = "PendingCancel";
  c.gateway().push_order_status(pending);
  c.gateway().push_error(77, 202, "Order Canceled - reason:");
  // After 300ms the call must still be waiting, so neither intermediate reply counted as the
  // confirmation.
  ASSERT_EQ(cancelled.wait_for(300ms), std::future_status::timeout) << "ended before the confirmation";
  tws::OrderStatus done = pending;
  done.status = "Cancelled";
  c.gateway().push_order_status(done);
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(*cancelled.get(), "Order 77 cancelled");
}

// Each suggestion carries the contract id as text, the symbol, the description when one is set,
// and the security type name from the shared mapping. That is why an unknown type comes back
// quoted as Other.
TEST(IbkrOperations, SymbolSearch) {
  GatewayScript script = account_script();
  tws::ContractDescription stock;
  stock.contract.con_id = 265598;
  stock.contract.symbol = "AAPL";
  stock.contract.sec_type = "STK";
  stock.contract.currency = "USD";
  tws::ContractDescription pair = stock;
  pair.contract.con_id = 12087792;
  pair.contract.symbol = "EUR";
  pair.contract.sec_type = "CASH";
  pair.contract.description = "European Monetary Union Euro";
  tws::ContractDescription odd = stock;
  odd.contract.con_id = 3;
  odd.contract.sec_type = "ABC";
  script.symbol_samples["A"] = {stock, pair, odd};
  Connected c(std::move(script));

  const auto found = c.broker().suggest_symbols("A");
  ASSERT_TRUE(found) << found.error().message();
  const std::vector<SymbolSuggestion> expected = {
      {"265598", "AAPL", std::nullopt, "Stock"},
      {"12087792", "EUR", "European Monetary Union Euro", "ForexPair"},
      {"3", "AAPL", std::nullopt, "Other(\"ABC\")"},
  };
  EXPECT_EQ(*found, expected);
  // The text goes out unchanged; an unknown one gives an empty list.
  const auto none = c.broker().suggest_symbols(" zz ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Request type 81 is the symbol search, and its field 2 carries the pattern with its spaces
  // intact.
  EXPECT_EQ(c.gateway().requests(81).back().fields.at(2), " zz ");

  // Scripting error 162 for that request type makes the search fail as a config error with a fixed
  // prefix.
  c.gateway().update_script([](GatewayScript& s) { s.error_for_request[81] = GatewayError{162, "no pattern"}; });
  const auto failed = c.broker().suggest_symbols("A");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(config_text(failed.error()).starts_with("Symbol search failed: ")) << failed.error().message();
}

// With several matches, the first contract's details are used. Trading hours are joined with "; "
// and the multiplier text is parsed to a number.
TEST(IbkrOperations, InstrumentInfo) {
  GatewayScript script = account_script();
  tws::ContractDetails first;
  first.contract = tws::stock_contract("AAPL");
  first.contract.con_id = 265598;
  first.contract.multiplier = "100";
  first.long_name = "APPLE INC";
  first.min_tick = 0.01;
  first.trading_hours = {"20240115:0400-20240115:2000", "20240116:CLOSED"};
  tws::ContractDetails second = first;
  second.contract.con_id = 1;
  second.contract.currency = "EUR";
  script.contract_details["AAPL"] = {first, second};
  script.contract_details["NONE"] = {};
  Connected c(std::move(script));

  const auto info = c.broker().instrument_info("AAPL");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->id, "265598");
  EXPECT_EQ(info->description, "APPLE INC");
  EXPECT_EQ(info->type, "Stock");
  EXPECT_EQ(info->currency, "USD");
  EXPECT_EQ(info->priceIncrement, 0.01);
  EXPECT_EQ(info->multiplier, 100.0);
  EXPECT_EQ(info->tradingHours, "20240115:0400-20240115:2000; 20240116:CLOSED");

  const auto empty = c.broker().instrument_info("NONE");
  ASSERT_FALSE(empty);
  // An empty match list and a gateway error give different messages.
  EXPECT_EQ(config_text(empty.error()), "No contract found for NONE");

  const auto unknown = c.broker().instrument_info("ZZZZ");  // the gateway answers error 200
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(config_text(unknown.error()).starts_with("Contract details failed: ")) << unknown.error().message();
}

// Only rows for the active account come back. Zero quantities are dropped, duplicates are not
// merged, and the uid is the account and the contract id joined by a dash.
TEST(IbkrOperations, PositionsFollowTheActiveAccount) {
  GatewayScript script = account_script("DU111,DU222");
  script.positions = {position_row("DU111", 1, "AAPL", 5), position_row("DU222", 2, "IBM", -3),
                      position_row("DU111", 3, "F", 0), position_row("DU111", 1, "AAPL", 5)};
  Connected c(std::move(script));

  const auto mine = c.broker().positions();
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);  // zero skipped, the repeated row kept twice
  EXPECT_EQ((*mine)[0].uid, "DU111-1");
  EXPECT_EQ((*mine)[1].uid, "DU111-1");

  ASSERT_TRUE(c.broker().switch_account("DU222"));
  const auto theirs = c.broker().positions();
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ((*theirs)[0].quantity, -3.0);

  // Switching to an account the gateway never listed is accepted and simply filters out every row.
  ASSERT_TRUE(c.broker().switch_account("UNKNOWN"));
  const auto none = c.broker().positions();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Every call cancelled its request.
  EXPECT_TRUE(c.gateway().wait_for_requests(64, 4));
}

// close_position refuses and names another method to use. All three short-locate operations return
// the same HTTP-kind error, whose message carries an "HTTP error: " prefix.
TEST(IbkrOperations, RefusalsAndDoNothingOperations) {
  Connected c(account_script());
  Broker& broker = c.broker();
  EXPECT_EQ(broker.name(), "ibkr");
  const auto close = broker.close_position("P1", "AAPL");
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error(), BrokerError::config("Use close_symbol_position for AAPL instead"));

  const BrokerError short_locate = BrokerError::http("Short locate not supported");
  EXPECT_EQ(broker.short_locate_issue("AAPL", 100).error(), short_locate);
  EXPECT_EQ(broker.short_locate_accept("1").error(), short_locate);
  EXPECT_EQ(broker.short_locate_decline("1").error(), short_locate);
  EXPECT_EQ(short_locate.message(), "HTTP error: Short locate not supported");
}

// Disconnect logs to stderr, and the second call logs the shutdown line again but finds the client
// gone. Afterwards requests fail with one config error, while quote subscriptions, history
// requests and account switches still report success.
TEST(IbkrOperations, DisconnectTwiceAndOperationsAfterIt) {
  Connected c(account_script());
  Broker& broker = c.broker();

  ::testing::internal::CaptureStderr();
  broker.disconnect();
  broker.disconnect();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Both lines must appear together and in this order for the first disconnect.
  EXPECT_NE(err.find("[ibkr] disconnect: setting shutdown flag\n"
                     "[ibkr] disconnect: client dropped, subscriptions will unblock\n"),
            std::string::npos)
      << err;
  // Different first and last positions show the shutdown line was logged twice.
  const auto second = err.rfind("[ibkr] disconnect: setting shutdown flag\n");
  EXPECT_NE(second, err.find("[ibkr] disconnect: setting shutdown flag\n"));
  EXPECT_NE(err.find("[ibkr] disconnect: client already gone\n", second), std::string::npos) << err;

  const BrokerError gone = BrokerError::config("IBKR client disconnected");
  EXPECT_EQ(broker.suggest_symbols("A").error(), gone);
  EXPECT_EQ(broker.instrument_info("A").error(), gone);
  EXPECT_EQ(broker.positions().error(), gone);
  EXPECT_EQ(broker.open_orders().error(), gone);
  EXPECT_EQ(broker.place_order("A", "BUY", "MARKET", 1, {}, "DAY", {}, {}).error(), gone);
  EXPECT_EQ(broker.cancel_order("", "1").error(), gone);
  // An invalid id is still refused before the client is looked at.
  EXPECT_EQ(broker.cancel_order("", "x").error(), BrokerError::config("Invalid order ID: x"));
  EXPECT_TRUE(broker.subscribe_quotes({"AAPL"}));
  EXPECT_TRUE(broker.request_order_history(0, 1));
  EXPECT_TRUE(broker.switch_account("DU999"));
  // Short locate keeps its own HTTP error rather than the disconnected one.
  EXPECT_EQ(broker.short_locate_accept("1").error(), BrokerError::http("Short locate not supported"));
}

}  // namespace

}  // namespace test_ibkr_operations
