/*
 * Turns one stream envelope into a typed WsMessage. The envelope's type text picks a branch from a
 * fixed table, and that branch reads the body into domain records. An unknown type or an
 * unreadable body comes back as message::Other, carrying the type and the unchanged body. Quote,
 * trade, summary and short-locate order bodies are read into per-thread scratch lists whose
 * capacity is reused across messages, and only the converted results are kept. Orders have absent
 * fields filled from related fields and from the envelope's account. Dispatch holds a reference to
 * the envelope, so it lives only for the call that made it.
 */
#include "dxtrade/ws/dispatcher.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/debug.h"
#include "platform/per_thread.h"
#include "dxtrade/ws/short_locate.h"
#include "domain/detail/json_fields_impl.h"
#include "domain/records_json.h"

namespace vexmoril::dxtrade {

namespace {

using json::Element;

// One entry per body reader; several type texts can share one entry.
enum class Branch : std::uint8_t {
  Accounts,
  AccountSwitched,
  AccountMetrics,
  Orders,
  Positions,
  Quote,
  Trade,
  Summary,
  ShortLocateDestinations,
  ShortLocateOrder,
  ShortLocateUpdate,
  Instruments,
  DefaultRoutes,
  UserSettings,
};

struct TypeRow {
  std::string_view type;
  Branch branch;
};

// Whole-text, case-sensitive comparisons in this order; the first equal text decides.
constexpr std::array<TypeRow, 17> kTypes{{
    {"ACCOUNTS", Branch::Accounts},
    {"ACCOUNT_SWITCHED", Branch::AccountSwitched},
    {"ACCOUNT_METRICS", Branch::AccountMetrics},
    {"ORDERS", Branch::Orders},
    {"POSITIONS", Branch::Positions},
    {"QUOTE", Branch::Quote},
    {"TRADE", Branch::Trade},
    {"SUMMARY", Branch::Summary},
    {"SHORT_LOCATE_DESTINATIONS", Branch::ShortLocateDestinations},
    {"SHORT_LOCATE_ORDER", Branch::ShortLocateOrder},
    {"SHORT_LOCATE_UPDATE", Branch::ShortLocateUpdate},
    {"SHORT_LOCATE_QUOTE", Branch::ShortLocateUpdate},
    {"SHORT_LOCATE_STATUS", Branch::ShortLocateUpdate},
    {"SHORT_LOCATE_REQUEST", Branch::ShortLocateUpdate},
    {"INSTRUMENTS", Branch::Instruments},
    {"KEVR_DEFAULT_BROKERAGE_ROUTING", Branch::DefaultRoutes},
    {"USER_SETTINGS", Branch::UserSettings},
}};

// A linear scan of the 17 rows. A null result sends the envelope to other().
const TypeRow* find_type(std::string_view type) {
  for (const TypeRow& row : kTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// The calling thread's list for wire records that are converted at once and
// not kept: its capacity serves every message of that type, unless one
// message was so long that holding on to its room would waste memory.
template <class T>
class ScratchList {
 public:
  // Binds to the thread's stored vector, so two scratch lists of the same T alive at once on one
  // thread would share it.
  ScratchList() : items_(storage()) {}
  ~ScratchList() {
    // Frees the storage only when its capacity grew past kKeptCapacity. For example, a 5000-entry
    // message releases its room, while a 300-entry one leaves it for the next message.
    if (items_.capacity() > kKeptCapacity) std::vector<T>().swap(items_);
  }
  ScratchList(const ScratchList&) = delete;
  ScratchList& operator=(const ScratchList&) = delete;

  std::vector<T>& items() { return items_; }

 private:
  static constexpr std::size_t kKeptCapacity = 1024;
  static std::vector<T>& storage() { return per_thread<std::vector<T>, ScratchList>(); }
  std::vector<T>& items_;
};

std::string now_text() { return format_utc_timestamp(std::chrono::system_clock::now()); }

// Each field is set only when absent. A negative quantity gives "SELL", and zero or positive gives
// "BUY". transactionTime prefers lastFillTime over modifiedTime. The envelope account is used only
// when it is non-empty.
void fill_in(Order& order, const std::string& account) {
  if (!order.account && !account.empty()) order.account = account;
  if (!order.instrument && order.instruments) {
    // The instrument comes from the first key of the instruments object, when there is one.
    if (auto key = order.instruments->first_key()) order.instrument = std::move(*key);
  }
  if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
  if (!order.tif) order.tif = order.timeInForce;
  if (!order.issueTime && order.createdTime) order.issueTime = format_epoch_millis(*order.createdTime);
  if (!order.transactionTime) {
    if (order.lastFillTime) {
      order.transactionTime = format_epoch_millis(*order.lastFillTime);
    } else if (order.modifiedTime) {
      order.transactionTime = format_epoch_millis(*order.modifiedTime);
    }
  }
}

class Dispatch {
 public:
  explicit Dispatch(WsEnvelope& envelope)
      : envelope_(envelope),
        // An absent body reads as null, so reading it fails with the reader's own error.
        body_(envelope.body.element()) {}

  // Each branch returns a typed message or falls back to other(); none of them throws for a bad
  // body.
  WsMessage run() {
    const TypeRow* row = find_type(envelope_.type);
    if (row == nullptr) return other();
    switch (row->branch) {
      case Branch::Accounts: return accounts();
      case Branch::AccountSwitched: return account_switched();
      case Branch::AccountMetrics: return account_metrics();
      case Branch::Orders: return orders();
      case Branch::Positions: return positions();
      case Branch::Quote: return quotes();
      case Branch::Trade: return trades();
      case Branch::Summary: return summaries();
      case Branch::ShortLocateDestinations: return short_locate_destinations();
      case Branch::ShortLocateOrder: return short_locate_orders();
      case Branch::ShortLocateUpdate: return short_locate_update();
      case Branch::Instruments: return instruments();
      case Branch::DefaultRoutes: return default_routes();
      case Branch::UserSettings: return user_settings();
    }
    // Reached only when the branch holds a value outside the listed ones.
    return other();
  }

 private:
  // The body was only read, never changed, so it is still as it arrived.
  WsMessage other() { return message::Other{std::move(envelope_.type), envelope_.body.to_json()}; }

  // "[ws] Failed to parse <TYPE> body: <error>"; the type text is the branch's own.
  WsMessage failed(const JsonError& error) {
    // The branch logs under the envelope's own type text, then returns the body as Other.
    debug_println("[ws] Failed to parse {} body: {}", envelope_.type, error.message);
    return other();
  }

  // Written before the body is read, so also for bodies that then fail.
  void raw_body_line() {
    // Skips building the compact text when debug output is off.
    if (!debug_enabled()) return;
    debug_println("[ws] {} raw body: {}", envelope_.type, json::compact_json(body_));
  }

  // A body that the accounts record cannot read yields Other, and the state is not touched for it.
  WsMessage accounts() {
    auto body = json::read_from_value(accounts_body_record, body_);
    if (!body) return failed(body.error());
    return message::Accounts{std::move(body->availableAccounts), std::move(body->currentAccount)};
  }

  WsMessage account_switched() {
    // Read by hand: only a string member counts, anything else gives the empty
    // text. A repeated key keeps its last value, as in every parsed body.
    std::string account_id;
    simdjson::dom::object object;
    // A body that is not an object leaves the id empty, and the message is still AccountSwitched.
    if (body_.get_object().get(object) == simdjson::SUCCESS) {
      for (const auto member : object) {
        if (member.key != "accountId") continue;
        std::string_view text;
        // A non-string value, such as a number, gives the empty text rather than a conversion.
        account_id = member.value.get_string().get(text) == simdjson::SUCCESS ? std::string(text)
                                                                               : std::string();
      }
    }
    debug_println("[ws] ACCOUNT_SWITCHED to {}", account_id);
    return message::AccountSwitched{std::move(account_id)};
  }

  WsMessage account_metrics() {
    auto body = json::read_from_value(account_metrics_body_record, body_);
    if (!body) return failed(body.error());
    // A readable body without allMetrics is passed on as Other, without a parse-failure line.
    if (!body->allMetrics) return other();
    return message::AccountMetrics{std::move(*body->allMetrics), account_text()};
  }

  WsMessage orders() {
    raw_body_line();
    auto orders = json::read_list_from_value(order_record, body_);
    if (!orders) return failed(orders.error());
    // Made once, so the orders and the message share the same account text.
    std::string account = account_text();
    for (Order& order : *orders) fill_in(order, account);
    return message::Orders{std::move(account), std::move(*orders)};
  }

  WsMessage positions() {
    raw_body_line();
    auto positions = json::read_list_from_value(position_record, body_);
    if (!positions) return failed(positions.error());
    return message::Positions{account_text(), std::move(*positions)};
  }

  WsMessage instruments() {
    auto instruments = json::read_list_from_value(instrument_record, body_);
    if (!instruments) return failed(instruments.error());
    return message::Instruments{std::move(*instruments)};
  }

  WsMessage quotes() {
    ScratchList<QuoteWire> scratch;
    std::vector<QuoteWire>& quotes = scratch.items();
    if (auto read = json::read_list_reusing(quote_wire_record, quotes, body_); !read) {
      return failed(read.error());
    }
    message::Quote result;
    result.updates.reserve(quotes.size());
    for (QuoteWire& quote : quotes) {
      // Entries without a symbol are dropped, so the update list may be shorter than the body.
      if (!quote.symbol) continue;
      result.updates.push_back(PriceUpdate{quote.bid, quote.ask, quote.markPrice, quote.date,
                                           std::move(*quote.symbol)});
    }
    return result;
  }

  WsMessage trades() {
    ScratchList<TradeWire> scratch;
    std::vector<TradeWire>& trades = scratch.items();
    if (auto read = json::read_list_reusing(trade_wire_record, trades, body_); !read) {
      return failed(read.error());
    }
    message::Trade result;
    result.updates.reserve(trades.size());
    for (TradeWire& trade : trades) {
      if (!trade.symbol) continue;
      // The trade's last price goes into the slot that quotes use for markPrice; bid and ask stay
      // empty.
      result.updates.push_back(
          PriceUpdate{std::nullopt, std::nullopt, trade.last, trade.time, std::move(*trade.symbol)});
    }
    return result;
  }

  WsMessage summaries() {
    // Read only to reject a body of the wrong shape; summaries change no quote.
    ScratchList<SummaryWire> scratch;
    auto read = json::read_list_reusing(summary_wire_record, scratch.items(), body_);
    if (!read) return failed(read.error());
    // Returns an empty Summary whenever the body reads, whatever it holds.
    return message::Summary{};
  }

  WsMessage short_locate_destinations() {
    auto body = json::read_from_value(short_locate_destinations_body_record, body_);
    if (!body) return failed(body.error());
    return message::ShortLocateDestinations{std::move(body->destinationCodes)};
  }

  WsMessage short_locate_orders() {
    raw_body_line();
    ScratchList<ShortLocateOrderWire> scratch;
    std::vector<ShortLocateOrderWire>& orders = scratch.items();
    if (auto read = json::read_list_reusing(short_locate_order_wire_record, orders, body_); !read) {
      return failed(read.error());
    }
    // One timestamp serves every request converted from this message.
    const std::string now = now_text();
    message::ShortLocateOrders result;
    result.requests.reserve(orders.size());
    for (const ShortLocateOrderWire& order : orders) {
      result.requests.push_back(short_locate_from_order(order, now));
    }
    return result;
  }

  WsMessage short_locate_update() {
    raw_body_line();
    auto body = json::read_from_value(short_locate_update_body_record, body_);
    if (!body) return failed(body.error());
    // The update body is read first; a body that reads but cannot be converted still ends as
    // Other.
    auto request = short_locate_from_update(std::move(*body), now_text());
    if (!request) {
      debug_println("[ws] Failed to convert {} body to ShortLocateRequest", envelope_.type);
      return other();
    }
    return message::ShortLocateUpdate{std::move(*request)};
  }

  WsMessage default_routes() {
    auto body = json::read_from_value(default_routes_body_record, body_);
    if (!body) {
      // Logs under its own fixed text instead of failed(), so the line names the type and not the
      // body branch.
      debug_println("[ws] Failed to parse KEVR_DEFAULT_BROKERAGE_ROUTING: {}", body.error().message);
      return other();
    }
    if (debug_enabled()) debug_println("[ws] DEFAULT_ROUTES: {}", debug_repr(body->defaultRoutes));
    return message::DefaultRoutes{std::move(body->defaultRoutes)};
  }

  WsMessage user_settings() {
    auto body = json::read_from_value(user_settings_body_record, body_);
    if (!body) {
      debug_println("[ws] Failed to parse USER_SETTINGS: {}", body.error().message);
      return other();
    }
    // Logs only the key count, not the settings themselves.
    debug_println("[ws] USER_SETTINGS: {} keys", body->settings.size());
    return message::UserSettings{std::move(body->settings)};
  }

  // The envelope's account made text. Only the branches that carry it ask
  // for it; making it has no other effect, so when it is made does not matter.
  std::string account_text() const { return json_value_to_plain_string(envelope_.accountId); }

  // A reference: the envelope must outlive the Dispatch object.
  WsEnvelope& envelope_;
  // A view into the envelope's parsed body, valid only while the envelope is alive.
  Element body_;
};

}  // namespace

// The envelope is taken by value and lives for this one call, which is exactly as long as the
// Dispatch object that refers to it.
WsMessage dispatch_ws_message(WsEnvelope envelope) { return Dispatch(envelope).run(); }

}  // namespace vexmoril::dxtrade
