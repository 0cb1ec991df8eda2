#pragma once
// The TWS socket API client: one TCP connection to TWS or IB Gateway, a
// reader thread that decodes every incoming message and routes it, and a few
// requests that each return their own result or reply stream.
//
// Routing: replies that carry a request id go to that request's stream;
// replies without one (managed accounts, positions, open-order snapshots) go
// to the one request of that kind that is open, so such requests are run one
// at a time per kind (a second caller waits until the first stream ends or is
// dropped). Order traffic (open orders, statuses, executions, commission
// reports, order notices) also goes to the order-update subscription.
//
// Connection loss ends every waiting request and stream with an Error whose
// kind is ConnectionReset and whose text contains "connection reset". The
// next request connects again (handshake and startApi with the same client
// id) before it is sent; if that fails the request fails with that text.
//
// Requests without a request id (managed accounts, positions, open orders)
// get their errors with id -1, which cannot say which request they concern:
// such an error (not a warning or a connection notice) ends every id-less
// request still waiting for its answer with the gateway's code and text.
//
// Every member function may be called from any thread. Hand the client around
// as std::shared_ptr<Client>: the connection closes, and the reader thread
// ends, when the last handle is dropped (after what was sent is written out,
// for at most close_timeout); open streams then end with a Closed error (they
// do not keep the connection alive).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ibkr/tws/error.h"
#include "ibkr/tws/records.h"
#include "ibkr/tws/reply_stream.h"

namespace vexmoril::ibkr::tws {

// The server versions this client speaks; the gateway picks the highest it
// supports up to the maximum.
inline constexpr std::int32_t kMinServerVersion = 157;
inline constexpr std::int32_t kMaxServerVersion = 178;

// Incoming frames longer than this are refused and the connection dropped.
inline constexpr std::size_t kMaxMessageLength = 0xFFFFFF;

struct ClientOptions {
  // Limits TCP connect, the handshake and startApi up to "ready" (next valid
  // id and managed accounts received). TWS may hold an untrusted connection
  // open without answering, so this is never unlimited.
  std::chrono::milliseconds connect_timeout{10000};
  // Unread replies one stream may hold before it is ended with an error.
  std::size_t max_queued_replies = 100000;
  // How long a request waits for the gateway's answer: managed_accounts,
  // matching_symbols and contract_details for their answer, account_summary,
  // positions and all_open_orders for the end of their first answer (and a
  // second positions or open-orders request for the first to end). When it
  // runs out the request, or its stream, fails with a Timeout error, except
  // that a symbol search then finds nothing (an empty list). Subscriptions
  // (pnl, order_updates) and cancel_order wait without this bound.
  std::chrono::milliseconds request_timeout{30000};
  // How long dropping the client waits for requests already sent (cancels
  // included) to be written out before the socket is closed.
  std::chrono::milliseconds close_timeout{1000};
};

using AccountSummaryReply = std::variant<AccountSummaryRow, AccountSummaryEnd>;
using PositionReply = std::variant<PositionRow, PositionEnd>;
// After OpenOrderEnd the stream is Finished.
using OpenOrderReply = std::variant<OpenOrder, OrderStatus, OpenOrderEnd>;
using CancelReply = std::variant<OrderStatus, Notice>;
using OrderUpdate = std::variant<OpenOrder, OrderStatus, Execution, CommissionReport, Notice>;

using AccountSummaryStream = ReplyStream<AccountSummaryReply>;
using PositionStream = ReplyStream<PositionReply>;
using OpenOrderStream = ReplyStream<OpenOrderReply>;
using CancelStream = ReplyStream<CancelReply>;
using PnlSubscription = ReplyStream<Pnl>;
using OrderUpdateSubscription = ReplyStream<OrderUpdate>;

class Client {
 public:
  // Connects to "host:port" (e.g. "127.0.0.1:4002") under `client_id`.
  // Failure texts: the system's text for a refused TCP connection
  // ("Connection refused"); "connection reset: ..." when the gateway closes
  // during or right after the handshake (e.g. a client id in use, error 326,
  // whose text is appended); "failed to fill whole buffer" when it closes in
  // the middle of a frame; "unsupported server version ..." outside the
  // range; a timeout text after connect_timeout.
  static TwsResult<std::shared_ptr<Client>> connect(std::string_view address,
                                                    std::int32_t client_id,
                                                    ClientOptions options = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  std::int32_t client_id() const;
  // The server version of the current (or last) connection.
  std::int32_t server_version() const;
  // The connection time text of the server hello, opaque.
  std::string connection_time() const;
  // False after the connection was lost and before the next request reconnects.
  bool connected() const;

  // Takes the next order id in one atomic step. Seeded from the gateway's
  // next valid id at connect; a later next valid id only ever raises it.
  std::int32_t next_order_id();

  // reqManagedAccts (17): the comma-separated account list as the gateway
  // sent it (not split, empty items kept).
  TwsResult<std::string> managed_accounts();

  // reqAccountSummary (62) with a fresh request id: rows, AccountSummaryEnd,
  // then changed rows until cancelled. cancel() (or dropping the stream)
  // sends cancelAccountSummary (63), also after the gateway's error ended it.
  TwsResult<AccountSummaryStream> account_summary(std::string_view group, std::string_view tags);

  // reqPositions (61): rows of every account, PositionEnd, then updates until
  // cancelled. cancel() (or dropping the stream) sends cancelPositions (64),
  // also after an error ended it, unless the next positions request has
  // already been opened. One positions stream per connection at a time;
  // other callers wait.
  TwsResult<PositionStream> positions();

  // reqAllOpenOrders (16): open orders of every client and of TWS with their
  // statuses, in arrival order, up to OpenOrderEnd. One snapshot at a time;
  // other callers wait.
  TwsResult<OpenOrderStream> all_open_orders();

  // placeOrder (3), sent without waiting for any reply (those arrive on the
  // order-update subscription). Simple orders only: the contract fields of
  // Contract, the order fields of Order, everything else at its default.
  // Texts must be printable ASCII; quantities and prices finite.
  TwsResult<void> place_order(std::int32_t order_id, const Contract& contract, const Order& order);

  // cancelOrder (4): the order statuses and notices (errors with this order
  // id, e.g. 202 "Order Canceled", 10147 "not found") that follow, until the
  // stream is dropped or the connection ends. The stream has no end of its
  // own: the caller stops at the status it waits for, or at a time limit.
  TwsResult<CancelStream> cancel_order(std::int32_t order_id,
                                       std::string_view manual_order_cancel_time = "");

  // reqMatchingSymbols (81): the one symbolSamples answer (possibly empty),
  // or the gateway's error for the request. A search whose replies end
  // without an answer (none in time, the connection lost) finds nothing.
  TwsResult<std::vector<ContractDescription>> matching_symbols(std::string_view pattern);

  // reqContractDetails (9): every contractDetails up to contractDetailsEnd
  // (possibly none), or the gateway's error (e.g. 200, no security
  // definition), which ends the request without an end message.
  TwsResult<std::vector<ContractDetails>> contract_details(const Contract& contract);

  // reqPnL (92) for one account: updates until cancelled, the gateway's
  // error, or the connection ends. cancel() (or dropping it) sends
  // cancelPnL (93). Malformed updates are skipped.
  TwsResult<PnlSubscription> pnl(std::string_view account, std::string_view model_code = "");

  // The order traffic of this connection, unsolicited or not: open orders,
  // order statuses, executions, commission reports and notices (errors about
  // orders and connection-level notices). No request is sent. One
  // subscription at a time: a second one is Refused while the first lives.
  // It survives nothing: after a connection loss it ends, and a new one may
  // be opened.
  TwsResult<OrderUpdateSubscription> order_updates();

  struct Core;  // the connection machinery, in client.cpp

 private:
  explicit Client(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace vexmoril::ibkr::tws
