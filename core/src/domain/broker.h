#pragma once
// The interface both back ends implement, and the record every connect returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "domain/account_state.h"
#include "base/channel.h"
#include "domain/error.h"
#include "domain/events.h"
#include "domain/records.h"

namespace vexmoril {

class Broker {
 public:
  virtual ~Broker() = default;

  virtual Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                          std::string_view order_type, double quantity,
                                          std::optional<double> limit_price,
                                          std::string_view time_in_force,
                                          std::optional<std::string_view> position_effect,
                                          std::optional<std::string_view> instrument_id) = 0;
  virtual Result<std::string> cancel_order(std::string_view account_id,
                                           std::string_view order_chain_id) = 0;
  virtual Result<std::string> close_position(std::string_view position_code,
                                             std::string_view symbol) = 0;
  virtual Result<std::vector<SymbolSuggestion>> suggest_symbols(std::string_view text) = 0;
  virtual Result<Instrument> instrument_info(std::string_view symbol) = 0;
  virtual Result<void> switch_account(std::string_view account_id) = 0;
  virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols) = 0;
  virtual Result<std::vector<Position>> positions() = 0;
  virtual Result<std::vector<Order>> open_orders() = 0;
  virtual std::string_view name() const = 0;
  // Bounds in milliseconds since 1970-01-01 00:00 UTC.
  virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) = 0;
  virtual Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) = 0;
  virtual Result<void> short_locate_accept(std::string_view id) = 0;
  virtual Result<void> short_locate_decline(std::string_view id) = 0;
  virtual void disconnect() = 0;
};

// A thread handle that leaves the thread running detached when dropped.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  explicit ThreadHandle(std::thread thread) : thread_(std::move(thread)) {}
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
      detach();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~ThreadHandle() { detach(); }

  bool joinable() const { return thread_.joinable(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread thread_;
};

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
