/*
 * Connects to TWS or IB Gateway, reads the managed account ids and picks the active one, then
 * builds the starting account state. The state is built in a fixed order: accounts first, then the
 * live-account guard, then positions, open orders and metrics for the active account. The
 * order-update and P&L streams are opened before the broker exists, so a failure there returns an
 * error without any worker running. The broker and the deferred worker start share one shutdown
 * flag, and the workers only run once the returned start callable is invoked.
 */
#include "ibkr/connect.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/debug.h"
#include "ibkr/account.h"
#include "ibkr/connect_text.h"
#include "ibkr/orders.h"
#include "ibkr/snapshot.h"
#include "ibkr/workers.h"

namespace vexmoril::ibkr {
namespace {

// A connection reset makes the client connect again on the next request, so
// the request is simply repeated at once.
constexpr int kManagedAccountsAttempts = 4;

// Only a connection reset is retried, and at most four calls are made in all. Any other error, or
// a reset on the fourth call, becomes a config error.
Result<std::vector<std::string>> managed_accounts(tws::Client& client) {
  for (int attempt = 1;; ++attempt) {
    auto reply = client.managed_accounts();
    if (!reply) {
      if (reply.error().is_connection_reset() && attempt < kManagedAccountsAttempts) continue;
      return fail(BrokerError::config(
          fmt::format("Failed to get managed accounts: {}", reply.error().message())));
    }
    // An empty reply names no account at all (not one account with an empty
    // id); empty pieces between commas are kept.
    std::vector<std::string> ids;
    if (reply->empty()) return ids;
    std::string_view text = *reply;
    while (true) {
      const auto comma = text.find(',');
      // With no comma left, substr(0, npos) takes the rest, so "A,,B" gives "A", "" and "B", and
      // "A," gives "A" and "".
      ids.emplace_back(text.substr(0, comma));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    return ids;
  }
}

}  // namespace

Result<BrokerConnection> connect(const Config& config) { return connect(config, Timings{}); }

Result<BrokerConnection> connect(const Config& config, const Timings& timings) {
  const std::string address = gateway_address(config.broker.gateway_address);
  const std::int32_t client_id = take_client_id(config.broker.client_id);
  eprintln("[ibkr] connecting to {} with client_id={}", address, client_id);

  tws::ClientOptions options;
  options.request_timeout = timings.answer_wait;
  auto connected = tws::Client::connect(address, client_id, options);
  if (!connected) {
    const std::string& text = connected.error().message();
    return fail(BrokerError::config(
        fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                    client_id, text, connect_failure_hint(text))));
  }
  ClientHandle client = *std::move(connected);
  eprintln("[ibkr] connected successfully (server_version={})", client->server_version());

  auto ids = managed_accounts(*client);
  if (!ids) return fail(ids.error());
  if (ids->empty()) return fail(BrokerError::config("No managed accounts returned by TWS"));

  // The configured account is used only when it appears among the managed ids; otherwise the first
  // id stays active without any error.
  std::string active = ids->front();
  if (const auto& wanted = config.account.id) {
    for (const std::string& id : *ids) {
      if (id == *wanted) active = id;
    }
  }

  AccountState state;
  event::Accounts accounts;
  for (const std::string& id : *ids) accounts.available.push_back(account_from_ib_id(id));
  accounts.current = account_from_ib_id(active);
  // The accounts event fills the state's current account, which the guard below reads rather than
  // `active` directly.
  apply_event(state, std::move(accounts));

  // Runs before any snapshot or stream request, so a refused live account never has its positions
  // fetched.
  if (!config.account.allow_live && state.current_account && !state.current_account->is_paper()) {
    return fail(
        BrokerError::live_account_guard(state.current_account->id, state.current_account->paper));
  }

  // An empty snapshot list sends no event, so the state keeps no empty position or order entry for
  // the account.
  if (auto positions = fetch_positions(*client, active); !positions.empty()) {
    apply_event(state, event::Positions{active, std::move(positions)});
  }
  if (auto orders = fetch_open_orders(*client); !orders.empty()) {
    apply_event(state, event::Orders{active, std::move(orders)});
  }
  if (auto metrics = fetch_account_summary(*client, active)) {
    apply_event(state, event::AccountMetrics{*std::move(metrics), active});
  }

  auto order_updates = client->order_updates();
  if (!order_updates) {
    return fail(BrokerError::config(
        fmt::format("Failed to start order update stream: {}", order_updates.error().message())));
  }
  // P&L is requested for the account chosen here; the empty second argument is passed through as
  // it stands.
  auto pnl_updates = client->pnl(active, "");
  if (!pnl_updates) {
    return fail(BrokerError::config(
        fmt::format("Failed to start P&L stream: {}", pnl_updates.error().message())));
  }

  // The same flag goes to the broker, whose disconnect sets it, and to the workers.
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto broker = std::make_shared<IbkrBroker>(shutdown, std::move(client), active, timings);
  IbkrWorkerStarter starter{*std::move(order_updates), *std::move(pnl_updates), broker, shutdown};
  // The starter is moved into the callable, so the streams are handed to the workers only when
  // start runs, and only once.
  StartStream start(
      [starter = std::move(starter)]() mutable { return start_workers(std::move(starter)); });
  return BrokerConnection{std::move(state), std::move(broker), std::move(start)};
}

}  // namespace vexmoril::ibkr
