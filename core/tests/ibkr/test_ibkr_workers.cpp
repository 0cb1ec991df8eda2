// The event stream's three threads against the in-repo fake gateway.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fake_gateway.h"
#include "fast_timings.h"
#include "ibkr/connect.h"

namespace test_ibkr_workers {

using namespace vexmoril;
using vexmoril::testing::FakeGateway;
using vexmoril::testing::fast_timings;
using vexmoril::testing::GatewayScript;
using vexmoril::testing::open_order;
using vexmoril::testing::order_status;
namespace tws = vexmoril::ibkr::tws;
using namespace std::chrono_literals;

namespace {

// Waits until `done` holds, giving up after half a minute.
template <class Condition>
bool eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One connection over its own fake gateway, with standard error captured for
// the whole life of the fixture (the threads write their exit lines there).
class Stream {
 public:
  explicit Stream(GatewayScript script) : gateway_(std::move(script)) {
    ::testing::internal::CaptureStderr();
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = gateway_.address();
    auto connected = ibkr::connect(config, fast_timings());
    if (!connected) {
      err_ = ::testing::internal::GetCapturedStderr();
      throw std::runtime_error(connected.error().message());
    }
    connection_.emplace(*std::move(connected));
    broker_ = std::dynamic_pointer_cast<ibkr::IbkrBroker>(connection_->broker);
  }
  ~Stream() { finish(); }

  void start() {
    auto started = std::move(connection_->start_stream)();
    if (!started) throw std::runtime_error(started.error().message());
    stream_.emplace(*std::move(started));
  }

  // The next event of one kind, skipping others (the polling thread's
  // positions keep coming); none when nothing arrives in time.
  template <class Event>
  std::optional<Event> next(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto received = stream_->events.recv_until(deadline);
      if (std::holds_alternative<RecvError>(received)) return std::nullopt;
      if (auto* event = std::get_if<Event>(&std::get<BrokerEvent>(received))) return std::move(*event);
    }
  }

  // No event of that kind within the time.
  template <class Event>
  bool quiet(std::chrono::milliseconds time = 200ms) {
    return !next<Event>(time).has_value();
  }

  void drop_receiver() { stream_->events = make_channel<BrokerEvent>().second; }

  // Handles to the broker besides the connection record's and ours.
  long thread_handles() const { return broker_.use_count() - 2; }

  // Disconnects, waits for every thread to let go of the broker, and gives
  // back standard error.
  const std::string& finish() {
    if (finished_) return err_;
    finished_ = true;
    connection_->broker->disconnect();
    eventually([&] { return thread_handles() == 0; });
    err_ = ::testing::internal::GetCapturedStderr();
    return err_;
  }

  FakeGateway& gateway() { return gateway_; }
  ibkr::IbkrBroker& broker() { return *broker_; }

 private:
  FakeGateway gateway_;
  std::optional<BrokerConnection> connection_;
  std::shared_ptr<ibkr::IbkrBroker> broker_;
  std::optional<EventStream> stream_;
  std::string err_;
  bool finished_ = false;
};

GatewayScript two_accounts() {
  GatewayScript script;
  script.managed_accounts = "DU111,DU222";
  return script;
}

TEST(IbkrWorkers, OrderStreamJoinsStatusesAndOpenOrders) {
  Stream s(two_accounts());
  s.start();

  // A status before its open order sends nothing; the open order then carries it.
  s.gateway().push_order_status(order_status(5, "Submitted", 4, 101.5));
  EXPECT_TRUE(s.quiet<event::Orders>());
  s.gateway().push_open_order(open_order(5));
  auto first = s.next<event::Orders>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, "DU111");
  ASSERT_EQ(first->orders.size(), 1u);
  EXPECT_EQ(first->orders[0].status, "WORKING");
  EXPECT_EQ(first->orders[0].filledQuantity, 4.0);
  EXPECT_EQ(first->orders[0].remainingQuantity, 6.0);
  EXPECT_EQ(first->orders[0].averagePrice, 101.5);

  // Two statuses for a cached order: two events, each re-mapped.
  s.gateway().push_order_status(order_status(5, "Submitted", 6, 0));
  s.gateway().push_order_status(order_status(5, "Filled", 10, 102));
  auto second = s.next<event::Orders>();
  auto third = s.next<event::Orders>();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->orders[0].filledQuantity, 6.0);
  EXPECT_EQ(second->orders[0].averagePrice, std::nullopt);
  EXPECT_EQ(third->orders[0].status, "FILLED");
  EXPECT_EQ(third->orders[0].averagePrice, 102.0);

  // An open order sent again replaces the cached one and goes out again,
  // with the latest status.
  auto changed = open_order(5);
  changed.order.total_quantity = 20;
  s.gateway().push_open_order(changed);
  auto fourth = s.next<event::Orders>();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->orders[0].quantity, 20.0);
  EXPECT_EQ(fourth->orders[0].status, "FILLED");

  // Orders of another account go out under the active account, which follows a switch.
  s.gateway().push_open_order(open_order(6, "DU222"));
  auto other = s.next<event::Orders>();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->account_id, "DU111");
  EXPECT_EQ(other->orders[0].account, "DU222");
  EXPECT_EQ(other->orders[0].status, "PENDING");
  EXPECT_EQ(other->orders[0].filledQuantity, std::nullopt);
  ASSERT_TRUE(s.broker().switch_account("DU222"));
  s.gateway().push_order_status(order_status(6, "Cancelled", 0, 0));
  auto switched = s.next<event::Orders>();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->account_id, "DU222");
  EXPECT_EQ(switched->orders[0].status, "CANCELLED");

  const std::string& err = s.finish();
  EXPECT_NE(err.find("[ibkr] order stream thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] position polling thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] P&L stream thread exited\n"), std::string::npos) << err;
}

TEST(IbkrWorkers, PositionPollingSendsEveryCycleAlsoWhenEmpty) {
  GatewayScript script = two_accounts();
  tws::PositionRow row;
  row.account = "DU111";
  row.contract.con_id = 9;
  row.contract.symbol = "IBM";
  row.position = 2;
  row.avg_cost = 100;
  tws::PositionRow theirs = row;
  theirs.account = "DU222";
  theirs.contract.con_id = 10;
  script.positions = {row, theirs};
  Stream s(std::move(script));
  s.start();

  auto first = s.next<event::Positions>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, "DU111");
  ASSERT_EQ(first->positions.size(), 1u);
  EXPECT_EQ(first->positions[0].uid, "DU111-9");

  // A positions request that breaks off still sends a list, empty (the
  // gateway closes the connection instead of answering once; the next
  // request connects again).
  s.gateway().update_script([](GatewayScript& g) { g.close_on_request[61] = 1; });
  std::optional<event::Positions> failed;
  ASSERT_TRUE(eventually([&] {
    failed = s.next<event::Positions>();
    return !failed || failed->positions.empty();
  }));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->account_id, "DU111");

  // Polls follow a switch of the active account.
  ASSERT_TRUE(s.broker().switch_account("DU222"));
  std::optional<event::Positions> switched;
  ASSERT_TRUE(eventually([&] {
    switched = s.next<event::Positions>();
    return !switched || switched->account_id == "DU222";
  }));
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->positions.size(), 1u);
  EXPECT_EQ(switched->positions[0].uid, "DU222-10");
}

TEST(IbkrWorkers, ProfitAndLossUpdatesBecomeMetrics) {
  GatewayScript script = two_accounts();
  script.summary = {{"DU111", "NetLiquidation", "1000", "USD"},
                    {"DU111", "UnrealizedPnL", "55", "USD"},
                    {"DU111", "RealizedPnL", "66", "USD"}};
  script.pnl_updates = {tws::Pnl{12.5, -3.0, 4.0}};
  Stream s(std::move(script));
  s.start();

  auto full = s.next<event::AccountMetrics>();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->account_id, "DU111");
  EXPECT_EQ(full->metrics.netLiquidation, 1000.0);
  EXPECT_EQ(full->metrics.openPl, -3.0);     // the update's, not the summary's
  EXPECT_EQ(full->metrics.dayClosedPl, 4.0);
  EXPECT_EQ(full->metrics.dayNetPl, 12.5);
  EXPECT_EQ(full->metrics.settledFunds, std::nullopt);
  EXPECT_EQ(full->metrics.dayOpenPl, std::nullopt);

  // Without realized and unrealized figures, and over a summary with nothing usable.
  s.gateway().update_script([](GatewayScript& g) { g.summary.clear(); });
  // The thread keeps the account it started with, whatever is active later.
  ASSERT_TRUE(s.broker().switch_account("DU222"));
  s.gateway().push_pnl(tws::Pnl{1.5, std::nullopt, std::nullopt});
  auto bare = s.next<event::AccountMetrics>();
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->account_id, "DU111");
  AccountMetrics expected;
  expected.dayClosedPl = 0.0;
  expected.dayNetPl = 1.5;
  EXPECT_EQ(bare->metrics, expected);
}

TEST(IbkrWorkers, ShutdownAlreadySetStopsPollingAndOrdersButNotProfitAndLoss) {
  Stream s(two_accounts());
  s.broker().shutdown_flag()->store(true);
  s.start();

  // Two threads end at once; the profit-and-loss thread still answers updates.
  ASSERT_TRUE(eventually([&] { return s.thread_handles() == 1; }));
  ASSERT_TRUE(s.gateway().wait_for_requests(92, 1));
  s.gateway().push_open_order(open_order(1));
  s.gateway().push_pnl(tws::Pnl{2.0, std::nullopt, std::nullopt});
  auto metrics = s.next<event::AccountMetrics>();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->metrics.dayNetPl, 2.0);
  EXPECT_TRUE(s.quiet<event::Orders>(100ms));
  EXPECT_TRUE(s.quiet<event::Positions>(100ms));
  EXPECT_TRUE(s.gateway().requests(61).size() == 1u);  // only the connect's snapshot

  const std::string& err = s.finish();
  EXPECT_NE(err.find("[ibkr] order stream thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] position polling thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] P&L stream thread exited\n"), std::string::npos) << err;
}

TEST(IbkrWorkers, DroppedReceiverEndsEachThreadAtItsNextSend) {
  Stream s(two_accounts());
  s.start();
  ASSERT_TRUE(s.next<event::Positions>());  // every thread runs
  s.drop_receiver();

  // Updates that make no event do not end the order stream...
  tws::Execution execution;
  execution.order_id = 3;
  s.gateway().push_execution(execution);
  s.gateway().push_order_status(order_status(3, "Submitted", 0, 0));
  // ...while the polling thread ends at the end of its cycle.
  ASSERT_TRUE(eventually([&] { return s.thread_handles() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.thread_handles(), 2);

  s.gateway().push_open_order(open_order(3));
  ASSERT_TRUE(eventually([&] { return s.thread_handles() == 1; }));
  ASSERT_TRUE(s.gateway().wait_for_requests(92, 1));
  s.gateway().push_pnl(tws::Pnl{1.0, std::nullopt, std::nullopt});
  ASSERT_TRUE(eventually([&] { return s.thread_handles() == 0; }));

  const std::string& err = s.finish();
  EXPECT_NE(err.find("[ibkr] position polling thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] order stream thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] P&L stream thread exited\n"), std::string::npos) << err;
}

TEST(IbkrWorkers, DisconnectEndsEveryThread) {
  Stream s(two_accounts());
  s.start();
  ASSERT_TRUE(eventually([&] { return s.thread_handles() == 3; }));
  const std::string& err = s.finish();
  EXPECT_EQ(s.thread_handles(), 0);
  for (const char* line : {"[ibkr] disconnect: setting shutdown flag\n",
                           "[ibkr] position polling thread exited\n",
                           "[ibkr] order stream thread exited\n", "[ibkr] P&L stream thread exited\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
}

}  // namespace

}  // namespace test_ibkr_workers
