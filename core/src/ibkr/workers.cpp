#include "ibkr/workers.h"

#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "domain/debug.h"
#include "ibkr/orders.h"
#include "ibkr/snapshot.h"

namespace vexmoril::ibkr {

namespace {

// Runs a thread's body so that nothing it throws leaves the thread (which
// would end the process): the thread ends instead, and writes its exit line
// however it ends.
template <class Body>
void run_thread(std::string_view name, Body&& body) noexcept {
  try {
    try {
      body();
    } catch (const std::exception& e) {
      eprintln("[ibkr] {} thread stopped by an error: {}", name, e.what());
    } catch (...) {
      eprintln("[ibkr] {} thread stopped by an unknown error", name);
    }
    eprintln("[ibkr] {} thread exited", name);
  } catch (...) {
    // Not even the lines could be written; the thread still ends quietly.
  }
}

}  // namespace

Result<EventStream> start_workers(IbkrWorkerStarter starter) {
  auto [sender, receiver] = make_channel<BrokerEvent>();
  try {
    std::thread polling(run_position_polling, std::move(sender), std::move(starter.order_updates),
                        std::move(starter.pnl_updates), std::move(starter.broker),
                        std::move(starter.shutdown));
    return EventStream{std::move(receiver), ThreadHandle(std::move(polling))};
  } catch (const std::system_error& e) {
    return fail(
        BrokerError::config(fmt::format("Failed to start position polling thread: {}", e.what())));
  }
}

void run_position_polling(Sender<BrokerEvent> sender, tws::OrderUpdateSubscription order_updates,
                          tws::PnlSubscription pnl_updates, std::shared_ptr<IbkrBroker> broker,
                          ShutdownFlag shutdown) {
  run_thread("position polling", [&] {
    // A thread that cannot be created leaves the others running without it.
    try {
      std::thread(order_stream_thread, std::move(order_updates), broker, sender, shutdown).detach();
    } catch (const std::system_error& e) {
      eprintln("[ibkr] failed to start order stream thread: {}", e.what());
    }
    try {
      std::thread(run_pnl_stream, std::move(pnl_updates), broker, sender).detach();
    } catch (const std::system_error& e) {
      eprintln("[ibkr] failed to start P&L stream thread: {}", e.what());
    }

    const Timings& timings = broker->timings();
    while (true) {
      for (int step = 0; step < timings.poll_steps; ++step) {
        if (shutdown->load()) return;
        std::this_thread::sleep_for(timings.poll_step);
      }
      auto client = connected_client(*broker);
      if (!client) return;
      std::string account = broker->active_account();
      std::vector<Position> positions = fetch_positions(**client, account);
      // Sent also when empty: a failed fetch still tells the receiver a poll happened.
      if (!sender.send(event::Positions{std::move(account), std::move(positions)})) return;
    }
  });
}

void order_stream_thread(tws::OrderUpdateSubscription order_updates,
                         std::shared_ptr<IbkrBroker> broker, Sender<BrokerEvent> sender,
                         ShutdownFlag shutdown) {
  run_thread("order stream", [&] {
    run_order_stream(order_updates, *broker, sender, *shutdown);
    order_updates.cancel();
  });
}

void run_order_stream(tws::OrderUpdateSubscription& order_updates, const IbkrBroker& broker,
                      const Sender<BrokerEvent>& sender, const std::atomic<bool>& shutdown) {
  std::unordered_map<std::int32_t, tws::OpenOrder> open_orders;
  std::unordered_map<std::int32_t, tws::OrderStatus> statuses;
  const auto send_order = [&](std::string account, Order order) {
    return sender.send(event::Orders{std::move(account), std::vector<Order>{std::move(order)}});
  };

  while (!shutdown.load()) {
    auto update = order_updates.try_next();
    // An ended subscription keeps answering with its error; we keep polling
    // until shutdown, like when nothing is waiting.
    if (!update || !*update) {
      std::this_thread::sleep_for(broker.timings().idle_sleep);
      continue;
    }
    // Orders of every account go out under the account that is active now.
    std::string account = broker.active_account();
    bool sent = true;
    if (const auto* open = std::get_if<tws::OpenOrder>(&**update)) {
      const std::int32_t id = open->order.order_id;
      open_orders.insert_or_assign(id, *open);
      const auto status = statuses.find(id);
      sent = send_order(std::move(account),
                        order_from_ib(*open, status == statuses.end() ? nullptr : &status->second));
    } else if (const auto* status = std::get_if<tws::OrderStatus>(&**update)) {
      const auto& stored = statuses.insert_or_assign(status->order_id, *status).first->second;
      if (const auto open = open_orders.find(status->order_id); open != open_orders.end()) {
        sent = send_order(std::move(account), order_from_ib(open->second, &stored));
      }
    }
    if (!sent) return;
  }
}

AccountMetrics metrics_from_pnl(const tws::Pnl& update,
                                const std::optional<AccountMetrics>& summary) {
  AccountMetrics metrics;
  if (summary) {
    metrics.availableFunds = summary->availableFunds;
    metrics.equity = summary->equity;
    metrics.initialMargin = summary->initialMargin;
    metrics.maintenanceMargin = summary->maintenanceMargin;
    metrics.netLiquidation = summary->netLiquidation;
    metrics.cashWithoutLoan = summary->cashWithoutLoan;
    metrics.stockBuyingPower = summary->stockBuyingPower;
  }
  metrics.openPl = update.unrealized_pnl;
  metrics.dayClosedPl = update.realized_pnl.value_or(0.0);
  metrics.dayNetPl = update.daily_pnl;
  return metrics;
}

void run_pnl_stream(tws::PnlSubscription pnl_updates, std::shared_ptr<IbkrBroker> broker,
                    Sender<BrokerEvent> sender) {
  run_thread("P&L stream", [&] {
    // The subscription stays bound to the account of connect; so does this id.
    const std::string account = broker->active_account();
    while (auto update = pnl_updates.next()) {
      auto client = connected_client(*broker);
      if (!client) return;
      const auto summary = fetch_account_summary(**client, account);
      if (!sender.send(event::AccountMetrics{metrics_from_pnl(*update, summary), account})) return;
    }
  });
}

}  // namespace vexmoril::ibkr
