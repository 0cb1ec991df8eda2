#include "ibkr/ibkr_broker.h"

#include <utility>

namespace vexmoril::ibkr {

IbkrBroker::IbkrBroker(ShutdownFlag shutdown, ClientHandle client, std::string account,
                       Timings timings)
    : shutdown_(std::move(shutdown)),
      client_(std::move(client)),
      account_(std::move(account)),
      timings_(timings) {}

std::string IbkrBroker::active_account() const {
  std::shared_lock lock(account_mutex_);
  return account_;
}

Result<ClientHandle> connected_client(const IbkrBroker& broker) {
  std::optional<ClientHandle> client;
  {
    std::lock_guard lock(broker.client_mutex_);
    client = broker.client_;
  }
  if (!client) return fail(BrokerError::config("IBKR client disconnected"));
  return *std::move(client);
}

}  // namespace vexmoril::ibkr
