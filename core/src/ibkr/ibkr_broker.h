#pragma once
// The Interactive Brokers broker object, shared by the connection record and
// the worker threads, and the one-shot starter of its event stream. Its
// operations are in ibkr_broker.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/shared_guarded.h"
#include "domain/broker.h"
#include "ibkr/tws/client.h"

namespace vexmoril::ibkr {

using ClientHandle = std::shared_ptr<tws::Client>;
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// The waits of the back end. Production uses the defaults; tests shorten them.
struct Timings {
  // The position polling thread sleeps `poll_steps` times `poll_step` between
  // polls, looking at the shutdown flag before every step.
  std::chrono::milliseconds poll_step{1000};
  int poll_steps = 10;
  // The order stream's sleep when no update is waiting.
  std::chrono::milliseconds idle_sleep{100};
  // How long a cancellation waits for TWS to confirm it before it reports the
  // order as cancelled anyway: TWS answers an unknown or no longer cancellable
  // order id only with notices, and the reply stream never ends by itself.
  std::chrono::milliseconds cancel_wait{10000};
  // How long a request waits for the gateway's answer (managed accounts,
  // positions, open orders, account summary, symbol search, contract
  // details) before it gives up with a timeout; the P&L and order-update
  // streams wait without a bound.
  std::chrono::milliseconds answer_wait{30000};
};

class IbkrBroker final : public Broker {
 public:
  IbkrBroker(ShutdownFlag shutdown, ClientHandle client, std::string account, Timings timings = {});

  Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                  std::string_view order_type, double quantity,
                                  std::optional<double> limit_price, std::string_view time_in_force,
                                  std::optional<std::string_view> position_effect,
                                  std::optional<std::string_view> instrument_id) override;
  Result<std::string> cancel_order(std::string_view account_id,
                                   std::string_view order_chain_id) override;
  Result<std::string> close_position(std::string_view position_code,
                                     std::string_view symbol) override;
  Result<std::vector<SymbolSuggestion>> suggest_symbols(std::string_view text) override;
  Result<Instrument> instrument_info(std::string_view symbol) override;
  Result<void> switch_account(std::string_view account_id) override;
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  Result<std::vector<Position>> positions() override;
  Result<std::vector<Order>> open_orders() override;
  std::string_view name() const override;
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) override;
  Result<void> short_locate_accept(std::string_view id) override;
  Result<void> short_locate_decline(std::string_view id) override;
  void disconnect() override;

  // A copy of the active account id, taken under the read lock.
  std::string active_account() const;
  bool shutting_down() const { return shutdown_->load(); }
  const ShutdownFlag& shutdown_flag() const { return shutdown_; }
  const Timings& timings() const { return timings_; }

 private:
  friend Result<ClientHandle> connected_client(const IbkrBroker& broker);

  const ShutdownFlag shutdown_;
  // Locked only to clone or take out the handle, which is empty once taken
  // out; nobody talks to the gateway under the lock.
  mutable Guarded<ClientHandle> client_;
  // Locked only to copy or replace the id.
  SharedGuarded<std::string> account_;
  const Timings timings_;
};

// A handle of one's own to the client, or "IBKR client disconnected" once
// disconnect has taken it out.
Result<ClientHandle> connected_client(const IbkrBroker& broker);

// What the event stream's start routine takes over, all at once.
struct IbkrWorkerStarter {
  tws::OrderUpdateSubscription order_updates;
  tws::PnlSubscription pnl_updates;
  std::shared_ptr<IbkrBroker> broker;
  ShutdownFlag shutdown;
};

}  // namespace vexmoril::ibkr
