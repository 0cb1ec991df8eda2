#pragma once
// The record every connect returns: the account state built while connecting,
// the broker, and the one-shot start of the live event stream.

#include <functional>
#include <memory>
#include <utility>

#include "base/channel.h"
#include "base/thread_handle.h"
#include "domain/account_state.h"
#include "domain/broker.h"
#include "domain/error.h"
#include "domain/events.h"

namespace vexmoril {

struct EventStream {
  Receiver<BrokerEvent> events;
  ThreadHandle thread;  // the first thread the start routine started
};

// The one-shot start routine of the live event stream. It is consumed by the
// call: `std::move(conn.start_stream)()`. A moved-from routine holds nothing.
class StartStream {
 public:
  using Body = std::move_only_function<Result<EventStream>()>;

  StartStream() = default;
  explicit StartStream(Body body) : body_(std::move(body)) {}
  StartStream(StartStream&& other) noexcept : body_(std::exchange(other.body_, nullptr)) {}
  StartStream& operator=(StartStream&& other) noexcept {
    body_ = std::exchange(other.body_, nullptr);
    return *this;
  }
  StartStream(const StartStream&) = delete;
  StartStream& operator=(const StartStream&) = delete;

  explicit operator bool() const { return static_cast<bool>(body_); }

  Result<EventStream> operator()() && {
    Body body = std::exchange(body_, nullptr);
    if (!body) return fail(BrokerError::config("event stream already started"));
    return body();
  }

 private:
  Body body_;
};

struct BrokerConnection {
  AccountState state;
  std::shared_ptr<Broker> broker;
  StartStream start_stream;
};

}  // namespace vexmoril
