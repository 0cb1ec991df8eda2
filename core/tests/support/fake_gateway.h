#pragma once
// A fake TWS gateway for tests and end-to-end runs: listens on 127.0.0.1 (an
// ephemeral port unless one is given), speaks the server side of the
// handshake at a chosen server version, answers requests from a scripted
// account, pushes order traffic and pnl updates on cue, can misbehave on cue
// (reject the handshake, close, answer with errors, send raw bytes), and
// records every request it receives with its fields.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/tws/records.h"

namespace vexmoril::testing {

namespace tws = vexmoril::ibkr::tws;

// An error (message 4) the gateway sends.
struct GatewayError {
  std::int32_t code = 0;
  std::string text;
};

// One open order of the scripted account: its openOrder and, when present,
// the orderStatus sent right after it.
struct ScriptedOrder {
  tws::OpenOrder open;
  std::optional<tws::OrderStatus> status;
};

struct GatewayScript {
  std::int32_t server_version = 178;
  std::string connection_time = "20240115 10:23:45 EST";
  std::string managed_accounts = "DU1234567";
  std::int32_t next_valid_id = 1;

  // reqAccountSummary: every row (whatever tags were asked), then the end.
  std::vector<tws::AccountSummaryRow> summary;
  // reqPositions: every row, then the end.
  std::vector<tws::PositionRow> positions;
  // reqAllOpenOrders / reqOpenOrders: each order's openOrder and orderStatus,
  // then openOrderEnd. Orders placed through the gateway are added here and
  // removed when cancelled.
  std::vector<ScriptedOrder> open_orders;
  // reqAllOpenOrders / reqOpenOrders: orderStatus records sent before the
  // first openOrder, in this order (TWS reports a status change as it happens,
  // also between the records of one answer).
  std::vector<tws::OrderStatus> statuses_before_open_orders;
  // reqMatchingSymbols, by exact pattern; an unknown pattern gets an empty
  // answer.
  std::map<std::string, std::vector<tws::ContractDescription>> symbol_samples;
  // reqContractDetails, by symbol; an unknown symbol gets error 200.
  std::map<std::string, std::vector<tws::ContractDetails>> contract_details;
  // reqPnL: these updates are sent right after the request.
  std::vector<tws::Pnl> pnl_updates;

  // Misbehaviour.
  bool reject_handshake = false;            // close after reading the handshake
  bool cut_hello = false;                   // send half of the hello, then close
  std::optional<GatewayError> connect_error;  // after startApi: this error with id -1, then close
  bool send_ready = true;                   // send managedAccounts and nextValidId after startApi
  bool send_farm_notices = true;            // 2104/2106 notices after startApi
  // Frames sent unasked right after the answer to startApi, each given by its fields.
  std::vector<std::vector<std::string>> after_start;
  // An error answer (with the request id, or -1 for requests without one)
  // instead of the normal reply, by request message id.
  std::map<std::int32_t, GatewayError> error_for_request;
  // Close the connection instead of answering, the given number of times, by
  // request message id.
  std::map<std::int32_t, int> close_on_request;
  // Requests that get no answer at all, by message id.
  std::vector<std::int32_t> ignore_requests;
  // placeOrder is acknowledged with openOrder and orderStatus "Submitted".
  bool acknowledge_orders = true;
  // Stop reading from the socket once startApi has been answered, like a
  // gateway that hangs: what the client writes afterwards piles up unread.
  bool stop_reading_after_start = false;
};

struct GatewayRequest {
  std::size_t connection = 0;  // 1 for the first connection, 2 for the next, ...
  std::vector<std::string> fields;
  std::int32_t msg_id() const;
};

class FakeGateway {
 public:
  explicit FakeGateway(GatewayScript script = {}, std::uint16_t port = 0);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:PORT"

  // Changes the script for what follows (all connections).
  void update_script(const std::function<void(GatewayScript&)>& change);

  // Every request received so far (startApi included), in arrival order.
  std::vector<GatewayRequest> requests() const;
  std::vector<GatewayRequest> requests(std::int32_t msg_id) const;
  // Waits until `count` requests with this message id have been received.
  bool wait_for_requests(std::int32_t msg_id, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;
  // Every byte received on one connection (1-based), handshake included.
  std::string received_bytes(std::size_t connection) const;
  std::size_t connection_count() const;
  // Waits until at least `count` connections have completed startApi.
  bool wait_for_connections(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;

  // Sent on every open connection.
  void push_open_order(const tws::OpenOrder& order);
  void push_order_status(const tws::OrderStatus& status);
  void push_execution(const tws::Execution& execution);
  void push_commission(const tws::CommissionReport& report);
  void push_error(std::int32_t id, std::int32_t code, const std::string& text);
  // A pnl update for the most recent reqPnL.
  void push_pnl(const tws::Pnl& pnl);
  // A frame built from these fields, or raw bytes exactly as given.
  void push_fields(const std::vector<std::string>& fields);
  void push_raw(const std::string& bytes);
  // Closes every open connection (the client sees a reset / end of stream).
  void close_connections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Order traffic for scripts and pushes: a day limit order to buy 10 AAPL at
// 150, in the state PreSubmitted, and an order-status record of such an order
// with `filled` of its 10 filled at the average price `average`.
tws::OpenOrder open_order(std::int32_t id, std::string account = "DU111");
tws::OrderStatus order_status(std::int32_t id, std::string status, double filled, double average);

// Frame encoders the gateway uses, open to tests that build messages by hand.
std::string frame_fields(const std::vector<std::string>& fields);
std::vector<std::string> open_order_fields(const tws::OpenOrder& order, std::int32_t server_version);
std::vector<std::string> contract_details_fields(std::int32_t req_id, const tws::ContractDetails& details,
                                                 std::int32_t server_version);
std::vector<std::string> order_status_fields(const tws::OrderStatus& status);
std::vector<std::string> error_fields(std::int32_t id, std::int32_t code, const std::string& text,
                                      std::int32_t server_version);

}  // namespace vexmoril::testing
