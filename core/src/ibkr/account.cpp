/*
 * Turns a bare account id into an account record named by that id and always kept in USD.
 */
#include "ibkr/account.h"

#include <string>

namespace vexmoril::ibkr {

Account account_from_ib_id(std::string_view id) {
  Account account;
  account.id = std::string(id);
  account.name = std::string(id);
  account.currency = "USD";
  account.paper = id.starts_with("DU");
  return account;
}

}  // namespace vexmoril::ibkr
