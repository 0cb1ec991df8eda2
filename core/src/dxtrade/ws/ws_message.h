#pragma once
// WsMessage: one stream message decoded by its type text. The alternatives
// stand in a fixed order; `Other` carries whatever could not be used, with the
// body exactly as it arrived.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/ws/wire_records.h"
#include "domain/records.h"

namespace vexmoril::dxtrade {

namespace message {
struct Accounts {
  std::vector<DxTradeAccount> available;
  std::optional<DxTradeAccount> current;
};
struct AccountSwitched {
  std::string account_id;
};
struct AccountMetrics {
  vexmoril::AccountMetrics metrics;
  std::string account_id;
};
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
};
struct Positions {
  std::string account_id;
  std::vector<Position> positions;
};
struct Instruments {
  std::vector<Instrument> instruments;
};
struct Quote {
  std::vector<PriceUpdate> updates;
};
struct Trade {
  std::vector<PriceUpdate> updates;
};
// Summaries never change a quote: the list is always empty.
struct Summary {
  std::vector<PriceUpdate> updates;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
};
struct ShortLocateOrders {
  std::vector<ShortLocateRequest> requests;
};
struct DefaultRoutes {
  // account id -> instrument type -> route
  std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
  std::map<std::string, std::string> settings;
};
struct Other {
  std::string type;
  nlohmann::json body;
};
}  // namespace message

using WsMessage =
    std::variant<message::Accounts, message::AccountSwitched, message::AccountMetrics,
                 message::Orders, message::Positions, message::Instruments, message::Quote,
                 message::Trade, message::Summary, message::ShortLocateDestinations,
                 message::ShortLocateUpdate, message::ShortLocateOrders, message::DefaultRoutes,
                 message::UserSettings, message::Other>;

}  // namespace vexmoril::dxtrade
