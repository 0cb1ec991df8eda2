#pragma once
// BrokerEvent: what the back ends learn, in one vocabulary. The alternatives
// stand in a fixed order; index() is the number the probe prints.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/records.h"

namespace vexmoril {

namespace event {
struct Accounts {
  std::vector<Account> available;
  std::optional<Account> current;
};
struct AccountSwitched {
  std::string account_id;
};
struct AccountMetrics {
  vexmoril::AccountMetrics metrics;
  std::string account_id;  // may be empty
};
struct Orders {
  std::string account_id;  // may be empty
  std::vector<Order> orders;
};
struct Positions {
  std::string account_id;  // may be empty
  std::vector<Position> positions;
};
struct Instruments {
  std::vector<Instrument> instruments;
};
struct PriceUpdate {
  vexmoril::PriceUpdate update;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
};
struct DefaultRoutes {
  // account id -> instrument type -> route
  std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
  std::map<std::string, std::string> settings;
};
struct Tick {};
}  // namespace event

using BrokerEvent = std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics,
                                 event::Orders, event::Positions, event::Instruments,
                                 event::PriceUpdate, event::ShortLocateDestinations,
                                 event::ShortLocateUpdate, event::DefaultRoutes,
                                 event::UserSettings, event::Tick>;

}  // namespace vexmoril
