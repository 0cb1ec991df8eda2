/*
 * Tests the channel from make_channel: sender copies share one queue, values arrive in send order,
 * Disconnected comes only once every sender is gone and the queue is drained, and send fails after
 * the receiver is dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/channel.h"

namespace test_channel {

using namespace std::chrono_literals;
using vexmoril::make_channel;
using vexmoril::RecvError;

TEST(ChannelTest, DeliversInOrderThenDisconnectsAfterLastSender) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(std::get<int>(rx.try_recv()), 1);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 2);
  EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Empty);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Disconnected);
  EXPECT_EQ(std::get<RecvError>(rx.recv_timeout(10ms)), RecvError::Disconnected);
}

TEST(ChannelTest, QueuedValuesSurviveTheLastSender) {
  auto [tx, rx] = make_channel<std::string>();
  tx.send("a");
  { auto gone = std::move(tx); }
  EXPECT_EQ(std::get<std::string>(rx.recv_timeout(10ms)), "a");
  EXPECT_EQ(std::get<RecvError>(rx.recv_timeout(10ms)), RecvError::Disconnected);
}

TEST(ChannelTest, ReceiveWithDeadlineTimesOutOrWakesOnSend) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(std::get<RecvError>(rx.recv_timeout(20ms)), RecvError::Timeout);
  // The lambda holds its own copy of the sender, so the channel stays connected while the producer
  // sleeps.
  std::thread producer([tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
  });
  // The 5 s limit leaves the 20 ms sleep ample slack, so this waits for the send rather than
  // timing out.
  EXPECT_EQ(std::get<int>(rx.recv_timeout(5s)), 7);
  producer.join();
}

TEST(ChannelTest, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

}  // namespace test_channel
