/*
 * Runs run_probe_history against a scripted broker and checks both output streams and the status.
 * The probe prints the orders already in the connection state and starts the event stream. It then
 * drains and counts the order events already waiting, and sends one history request for the window
 * from New York midnight to the fake wall clock. After that it dumps each order event as JSON
 * until the stream closes or listen_for runs out. Probe wires the pieces together: its
 * start_stream hands the channel's sender to HistoryBroker, which pushes its scripted reply
 * through it when the request arrives.
 */
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "probe_history.h"

namespace vexmoril::cli::test_probe_history {
namespace {

using namespace std::chrono;

// A broker that answers the history request as a platform does: by sending
// events on the stream (or by failing).
class HistoryBroker : public Broker {
 public:
  // Holds one (from_ms, to_ms) pair per request, in call order, so tests can check how often and
  // with which window the request was made.
  std::vector<std::pair<std::int64_t, std::int64_t>> history_requests;
  // Set by Probe's start_stream; resetting it drops the sender, so the probe's receiver sees the
  // stream close.
  std::optional<Sender<BrokerEvent>> stream;
  std::vector<BrokerEvent> reply;
  bool close_after_reply = false;
  std::optional<BrokerError> history_error;

  // Sends the reply only when the request arrives, so these events reach the probe after its
  // pre-request drain; with a non-empty reply, stream must already be set, which holds once
  // Probe's start_stream has run.
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override {
    history_requests.emplace_back(from_ms, to_ms);
    if (history_error) return fail(*history_error);
    for (BrokerEvent& event : reply) stream->send(std::move(event));
    if (close_after_reply) stream.reset();
    return {};
  }

  Result<std::string> place_order(std::string_view, std::string_view, std::string_view, double,
                                  std::optional<double>, std::string_view,
                                  std::optional<std::string_view>,
                                  std::optional<std::string_view>) override {
    return unused();
  }
  Result<std::string> cancel_order(std::string_view, std::string_view) override { return unused(); }
  Result<std::string> close_position(std::string_view, std::string_view) override { return unused(); }
  Result<std::vector<SymbolSuggestion>> suggest_symbols(std::string_view) override { return unused(); }
  Result<Instrument> instrument_info(std::string_view) override { return unused(); }
  Result<void> switch_account(std::string_view) override { return unused(); }
  Result<void> subscribe_quotes(const std::vector<std::string>&) override { return unused(); }
  Result<std::vector<Position>> positions() override { return unused(); }
  Result<std::vector<Order>> open_orders() override { return unused(); }
  std::string_view name() const override { return "fake"; }
  Result<void> short_locate_issue(std::string_view, std::int64_t) override { return unused(); }
  Result<void> short_locate_accept(std::string_view) override { return unused(); }
  Result<void> short_locate_decline(std::string_view) override { return unused(); }
  void disconnect() override { ADD_FAILURE() << "the probe never disconnects"; }

 private:
  // ADD_FAILURE marks the test failed but lets it go on, and the returned config error gives the
  // caller an ordinary failure to handle.
  static std::unexpected<BrokerError> unused() {
    ADD_FAILURE() << "the probe calls only the history request";
    return fail(BrokerError::config("unused"));
  }
};

// Sets only the three fields the handshake lines print; every other member stays absent.
Order order(std::optional<std::string> instrument, std::optional<std::string> status,
            std::optional<std::string> chain) {
  Order o;
  o.instrument = std::move(instrument);
  o.status = std::move(status);
  o.orderChainId = std::move(chain);
  return o;
}

struct Probe {
  std::shared_ptr<HistoryBroker> broker = std::make_shared<HistoryBroker>();
  BrokerConnection connection;
  int start_calls = 0;
  ProbeSettings settings;

  // `queued` is on the channel before the probe drains it.
  explicit Probe(std::vector<BrokerEvent> queued = {}) {
    // The start_stream lambda captures this, so a Probe must stay at the address where it was
    // built; start_calls counts how often the probe starts the stream.
    connection.broker = broker;
    connection.start_stream = StartStream([this, queued = std::move(queued)]() mutable
                                          -> Result<EventStream> {
      ++start_calls;
      auto [sender, receiver] = make_channel<BrokerEvent>();
      for (BrokerEvent& event : queued) sender.send(std::move(event));
      broker->stream = std::move(sender);
      return EventStream{std::move(receiver), ThreadHandle{}};
    });
    // 2026-01-15 12:04:05.250 in New York.
    settings.wall_clock = [] {
      // 17:04:05.250 UTC, less New York's five-hour winter offset, gives the local time named in
      // the comment above.
      return sys_days(2026y / 1 / 15) + hours(17) + minutes(4) + seconds(5) + milliseconds(250);
    };
    settings.local_zone = date::locate_zone("America/New_York");
    // A short default keeps the tests that end at the deadline quick; tests that end by a close
    // raise it, so that only the close can stop them.
    settings.listen_for = milliseconds(300);
  }

  std::pair<std::string, std::string> run(int expected_status) {
    std::ostringstream out, err;
    EXPECT_EQ(run_probe_history(connection, out, err, settings), expected_status);
    return {out.str(), err.str()};
  }
};

constexpr std::int64_t kFrom = 1768453200000;  // 2026-01-15 00:00 EST
// The fake wall clock in milliseconds: 43,445,250 ms after kFrom, which is 12 h 4 min 5.250 s past
// New York midnight.
constexpr std::int64_t kTo = 1768496645250;
const char* const kWindowLine =
    "POST /api/orders/historyToOrders from=1768453200000 to=1768496645250 "
    "(2026-01-15 00:00:00 EST -> 2026-01-15 12:04:05.250 -05:00)\n";

TEST(ProbeHistory, DumpsTheOrdersThatArriveAfterTheRequestUntilTheStreamCloses) {
  // Waiting before the request are an order event with one order, a tick, positions and an empty
  // order event; the drain reports only the order events and counts their orders.
  Probe probe({event::Orders{"ACC-1", {order("EARLY", std::nullopt, std::nullopt)}},
               event::Tick{}, event::Positions{"ACC-1", {}},
               event::Orders{"", {}}});
  probe.connection.state.orders = {order("AAPL", "WORKING", "c-1"),
                                   order(std::nullopt, std::nullopt, std::nullopt)};
  Order dumped = order("MSFT", "FILLED", "c-2");
  dumped.legs = std::vector<OrderLeg>{};
  // The reply mixes order events with other kinds. The dump prints one header per order event,
  // including the empty one whose account is blank, and the total counts orders rather than
  // events: 2 + 0 + 1 = 3.
  probe.broker->reply = {event::Orders{"ACC-1", {dumped, Order{}}},
                         event::Tick{},
                         event::AccountMetrics{AccountMetrics{}, "ACC-1"},
                         event::Positions{"ACC-1", {}},
                         event::Orders{"", {}},
                         event::Orders{"ACC-2", {order("TSLA", "CANCELED", "c-3")}}};
  probe.broker->close_after_reply = true;
  probe.settings.listen_for = seconds(30);  // the close, not the deadline, ends it

  auto [out, err] = probe.run(0);
  EXPECT_EQ(probe.start_calls, 1);
  ASSERT_EQ(probe.broker->history_requests.size(), 1u);
  EXPECT_EQ(probe.broker->history_requests[0], std::make_pair(kFrom, kTo));
  // Other events are logged to standard error only after the request, and the expected text has
  // two such lines for the three non-order events in the reply.
  EXPECT_EQ(err, std::string("Orders from WS handshake: 2\n"
                             "  [handshake] AAPL WORKING chain=c-1\n"
                             "  [handshake] ? ? chain=?\n"
                             "[pre-POST ws] got 1 orders\n"
                             "[pre-POST ws] got 0 orders\n") +
                     kWindowLine +
                     "POST sent, listening for WS response...\n"
                     "[ws] other event: Discriminant(2)\n"
                     "[ws] other event: Discriminant(4)\n"
                     "[ws] disconnected\n");

  const std::string blank_order = R"({
  "account": null,
  "orderId": null,
  "orderCode": null,
  "version": null,
  "clientOrderId": null,
  "actionCode": null,
  "legCount": null,
  "type": null,
  "instrument": null,
  "status": null,
  "finalStatus": null,
  "side": null,
  "tif": null,
  "legs": null,
  "issueTime": null,
  "transactionTime": null,
  "orderChainId": null,
  "quantity": null,
  "limitPrice": null,
  "averagePrice": null,
  "filledQuantity": null,
  "remainingQuantity": null,
  "timeInForce": null
}
)";
  // Replaces the first occurrence of from; blank_order holds each member once, so every call edits
  // exactly one line.
  auto with = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string msft = with(with(with(blank_order, R"("instrument": null)", R"("instrument": "MSFT")"),
                               R"("status": null)", R"("status": "FILLED")"),
                          R"("orderChainId": null)", R"("orderChainId": "c-2")");
  // The dumped order's empty legs vector prints as an empty array, unlike the all-null Order{}
  // dumped next to it.
  msft = with(msft, R"("legs": null)", R"("legs": [])");
  const std::string tsla =
      with(with(with(blank_order, R"("instrument": null)", R"("instrument": "TSLA")"),
                R"("status": null)", R"("status": "CANCELED")"),
           R"("orderChainId": null)", R"("orderChainId": "c-3")");
  EXPECT_EQ(out, "=== ORDERS event: account=ACC-1 count=2 ===\n" + msft + blank_order +
                     "=== ORDERS event: account= count=0 ===\n"
                     "=== ORDERS event: account=ACC-2 count=1 ===\n" + tsla +
                     "Total orders received: 3\n");
}

TEST(ProbeHistory, QuietStreamEndsAtTheDeadline) {
  Probe probe;
  // The reply carries an empty order event and a tick but never closes the stream, so only the
  // deadline stops the listening.
  probe.broker->reply = {event::Orders{"ACC-1", {}}, event::Tick{}};
  const auto started = steady_clock::now();
  auto [out, err] = probe.run(0);
  EXPECT_GE(steady_clock::now() - started, probe.settings.listen_for);
  EXPECT_EQ(err, std::string("Orders from WS handshake: 0\n") + kWindowLine +
                     "POST sent, listening for WS response...\n");
  // An order event with zero orders still gets its header, but with no orders in total the run
  // ends with the no-events line instead of a total; the 10s in that line is fixed text, not
  // listen_for.
  EXPECT_EQ(out,
            "=== ORDERS event: account=ACC-1 count=0 ===\n"
            "No ORDERS events received within 10s after POST.\n");
}

// A stream that fails to start ends the run with status 1 before any history request; the
// handshake line is already written because it comes from the connection state.
TEST(ProbeHistory, StreamThatDoesNotStart) {
  Probe probe;
  probe.connection.start_stream = StartStream(
      []() -> Result<EventStream> { return fail(BrokerError::websocket("socket gone")); });
  auto [out, err] = probe.run(1);
  EXPECT_EQ(err, "Orders from WS handshake: 0\nFailed to start WS stream: WebSocket error: socket gone\n");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(probe.broker->history_requests.empty());
}

TEST(ProbeHistory, RefusedHistoryRequest) {
  Probe probe;
  // A refused request also gives status 1; the window line comes before the error because it is
  // printed before the request is sent.
  probe.broker->history_error = BrokerError::http("HTTP 500 from http://127.0.0.1/api: oops");
  auto [out, err] = probe.run(1);
  EXPECT_EQ(err, std::string("Orders from WS handshake: 0\n") + kWindowLine +
                     "POST failed: HTTP error: HTTP 500 from http://127.0.0.1/api: oops\n");
  EXPECT_EQ(out, "");
}

TEST(ProbeHistory, OrdersSentFromAnotherThreadDuringTheWait) {
  Probe probe;
  probe.settings.listen_for = seconds(5);
  std::thread sender;
  // Here start_stream never sets broker->stream, which works because reply stays empty; the sender
  // thread owns tx, so when that thread finishes the channel closes and the probe logs the
  // disconnect long before the 5 s limit.
  probe.connection.start_stream = StartStream([&]() -> Result<EventStream> {
    auto [tx, rx] = make_channel<BrokerEvent>();
    sender = std::thread([tx = std::move(tx)] {
      std::this_thread::sleep_for(milliseconds(50));
      tx.send(event::Orders{"A", {Order{}}});
    });
    return EventStream{std::move(rx), ThreadHandle{}};
  });
  auto [out, err] = probe.run(0);
  sender.join();
  EXPECT_NE(out.find("=== ORDERS event: account=A count=1 ===\n{\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Total orders received: 1\n"), std::string::npos);
  EXPECT_NE(err.find("[ws] disconnected\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace vexmoril::cli::test_probe_history
