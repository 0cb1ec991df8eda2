/*
 * Tests the background reader that spawn_ws_reader starts on a socket taken over from connect_ws.
 * The fixture connects with both waits at zero, moves the socket into the reader, and pulls events
 * from the returned channel with a timed receive. Each quote in an envelope becomes its own
 * PriceUpdate, ORDERS becomes an Orders event, and a read time-out with no data becomes a Tick.
 * The end of the stream shows up as Disconnected on the channel, and dropping the receiving end
 * makes the reader's thread finish and close the socket.
 */
#include "dxtrade/ws/reader.h"

#include <chrono>
#include <future>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "dxtrade/ws/connection.h"
#include "test_ws_endpoint.h"

namespace vexmoril::dxtrade::test_ws_reader {
namespace {

using namespace std::chrono_literals;
using testing::envelope;
using testing::WsAction;
using testing::WsScript;

// The default read time-out, which is also the gap between Ticks on a silent stream.
constexpr auto kReadTimeout = 100ms;

// A stream handed to the reader at once: the connect reads nothing of it.
class ReaderTest : public ::testing::Test {
 protected:
  // The read_timeout passed in sets how often the reader ticks when nothing arrives.
  EventStream start(WsScript script, std::chrono::milliseconds read_timeout = kReadTimeout) {
    endpoint_.set_script(std::move(script));
    auto connection =
        connect_ws(server_.base_url(), "", {.accounts_wait = 0ms, .settle_wait = 0ms});
    EXPECT_TRUE(connection.has_value()) << connection.error().message();
    return spawn_ws_reader(std::move(connection->socket), read_timeout);
  }

  // The 30-second default turns a hung reader into a failure instead of a test that never ends.
  static std::variant<BrokerEvent, RecvError> next(EventStream& stream,
                                                  std::chrono::milliseconds wait = 30s) {
    return stream.events.recv_timeout(wait);
  }

  testing::WsEndpoint endpoint_;
  testing::TestWsServer server_{endpoint_};
};

// Returns null on a timeout, a disconnect, or an event of any other type.
template <class T>
const T* event_as(const std::variant<BrokerEvent, RecvError>& received) {
  const auto* event = std::get_if<BrokerEvent>(&received);
  return event ? std::get_if<T>(event) : nullptr;
}

// One QUOTE envelope with three entries yields three PriceUpdates in the order A, B, C. The ORDERS
// envelope from the same frame follows them.
TEST_F(ReaderTest, SendsEveryEventOfAFrameInOrder) {
  const std::string quotes = envelope(
      "QUOTE", R"([{"symbol":"A","bid":1.0},{"symbol":"B","bid":2.0},{"symbol":"C","bid":3.0}])");
  const std::string orders = envelope("ORDERS", R"([{"orderId":"9"}])", "1001");
  auto stream = start({.tracking_id = "0123abcd-0123-4567-89ab-0123456789ab",
                       .actions = {WsAction::frame(envelope("NO_SUCH_TYPE", "{}")),
                                   WsAction::frame({quotes, orders})}});
  for (const char* symbol : {"A", "B", "C"}) {
    const auto received = next(stream);
    const auto* price = event_as<event::PriceUpdate>(received);
    ASSERT_NE(price, nullptr) << "expected the price update of " << symbol;
    EXPECT_EQ(price->update.symbol, symbol);
  }
  const auto received = next(stream);
  const auto* orders_event = event_as<event::Orders>(received);
  ASSERT_NE(orders_event, nullptr);
  ASSERT_EQ(orders_event->orders.size(), 1u);
  EXPECT_EQ(orders_event->orders[0].orderId, "9");
  // The tracking id and the unknown type gave nothing: silence follows.
  EXPECT_NE(event_as<event::Tick>(next(stream)), nullptr);
}

// Tick n must come no earlier than n read time-outs, with 10 ms of slack: 90 ms for the first and
// 190 ms for the second.
TEST_F(ReaderTest, SilenceGivesATickPerReadTimeout) {
  // The reader's clock starts when start() hands it the stream, so ours must start first.
  const auto start_time = std::chrono::steady_clock::now();
  auto stream = start({});
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_NE(event_as<event::Tick>(next(stream)), nullptr) << "tick " << tick;
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, tick * kReadTimeout - 10ms);
  }
}

// Twelve pings 100 ms apart keep the 600 ms read time-out from expiring for about 1.2 s. The 1 s
// receive therefore sees neither an event nor a Tick.
TEST_F(ReaderTest, PingsGiveNoEventAndNoTick) {
  std::vector<WsAction> pings;
  // Pings far closer together than the read time-out, for longer than it.
  for (int i = 0; i < 12; ++i) pings.push_back(WsAction::ping(100ms));
  auto stream = start({.actions = pings}, 600ms);
  const auto quiet = next(stream, 1s);
  ASSERT_TRUE(std::holds_alternative<RecvError>(quiet));
  EXPECT_EQ(std::get<RecvError>(quiet), RecvError::Timeout);
  EXPECT_TRUE(endpoint_.wait_for_pongs(0, 8, 30s));
  EXPECT_NE(event_as<event::Tick>(next(stream)), nullptr);  // once the pings stop
}

// Each ending arrives 20 ms after the ORDERS frame. The Orders event is delivered first, then
// Disconnected, after which the thread has ended and can be joined.
TEST_F(ReaderTest, ServerCloseOrBrokenStreamEndsTheChannel) {
  for (auto end : {WsAction::close(20ms), WsAction::drop(20ms)}) {
    auto stream = start(
        {.actions = {WsAction::frame(envelope("ORDERS", "[]", "1001")), end}}, 1s);
    EXPECT_NE(event_as<event::Orders>(next(stream)), nullptr);
    const auto after = next(stream);
    ASSERT_TRUE(std::holds_alternative<RecvError>(after));
    EXPECT_EQ(std::get<RecvError>(after), RecvError::Disconnected);
    stream.thread.join();
  }
}

// Moving the receiver into a block-scoped variable destroys it when the block closes.
TEST_F(ReaderTest, DroppedReceiverIsNoticedAtTheNextTick) {
  auto stream = start({});
  { auto dropped = std::move(stream.events); }
  // The join runs on another thread, so a reader that never exits fails the 30-second wait instead
  // of blocking here.
  auto joined = std::async(std::launch::async, [&] { stream.thread.join(); });
  EXPECT_EQ(joined.wait_for(30s), std::future_status::ready);
  // The reader closed the stream on its way out, without a status code.
  ASSERT_TRUE(endpoint_.wait_for_client_close(0, 30s));
  EXPECT_EQ(endpoint_.client_close(0)->code, 0);
}

}  // namespace
}  // namespace vexmoril::dxtrade::test_ws_reader
