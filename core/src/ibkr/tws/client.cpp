#include "ibkr/tws/client.h"

namespace vexmoril::ibkr::tws {

namespace {
Error not_ready() { return Error{ErrorKind::Refused, 0, "TWS client not implemented yet"}; }
}  // namespace

struct Client::Core {};

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Client::~Client() = default;

TwsResult<std::shared_ptr<Client>> Client::connect(std::string_view, std::int32_t, ClientOptions) {
  return std::unexpected(not_ready());
}
std::int32_t Client::client_id() const { return 0; }
std::int32_t Client::server_version() const { return 0; }
std::string Client::connection_time() const { return {}; }
bool Client::connected() const { return false; }
std::int32_t Client::next_order_id() { return 0; }
TwsResult<std::string> Client::managed_accounts() { return std::unexpected(not_ready()); }
TwsResult<AccountSummaryStream> Client::account_summary(std::string_view, std::string_view) {
  return std::unexpected(not_ready());
}
TwsResult<PositionStream> Client::positions() { return std::unexpected(not_ready()); }
TwsResult<OpenOrderStream> Client::all_open_orders() { return std::unexpected(not_ready()); }
TwsResult<void> Client::place_order(std::int32_t, const Contract&, const Order&) {
  return std::unexpected(not_ready());
}
TwsResult<CancelStream> Client::cancel_order(std::int32_t, std::string_view) {
  return std::unexpected(not_ready());
}
TwsResult<std::vector<ContractDescription>> Client::matching_symbols(std::string_view) {
  return std::unexpected(not_ready());
}
TwsResult<std::vector<ContractDetails>> Client::contract_details(const Contract&) {
  return std::unexpected(not_ready());
}
TwsResult<PnlSubscription> Client::pnl(std::string_view, std::string_view) {
  return std::unexpected(not_ready());
}
TwsResult<OrderUpdateSubscription> Client::order_updates() { return std::unexpected(not_ready()); }

}  // namespace vexmoril::ibkr::tws
