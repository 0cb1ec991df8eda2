#include "ibkr/tws/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "domain/debug.h"
#include "ibkr/tws/connection.h"
#include "ibkr/tws/messages.h"
#include "ibkr/tws/requests.h"

namespace vexmoril::ibkr::tws {

namespace {

// Request ids come from their own counter, far above the order ids a gateway
// hands out, because error messages share one id field between the two.
constexpr std::int32_t kFirstRequestId = 1 << 30;

bool is_warning(std::int32_t code) { return (code >= 2100 && code <= 2199) || code == 399; }

// Connection-level notices that come with id -1: connectivity between the
// gateway and its servers lost or restored, the socket port reset. They are
// about the connection, not a refusal of any request.
bool is_connection_notice(std::int32_t code) { return (code >= 1100 && code <= 1102) || code == 1300; }

Error gateway_error(const ErrorMsg& m) {
  return Error{ErrorKind::Gateway, m.code, fmt::format("TWS error {}: {}", m.code, m.text)};
}

Error finished() { return Error{ErrorKind::Finished, 0, "reply stream finished"}; }

Error not_connected() {
  return Error{ErrorKind::ConnectionReset, 504, "connection reset: the connection to the gateway was lost"};
}

Notice notice_of(const ErrorMsg& m) { return Notice{m.id, m.code, m.text, m.advanced_order_reject_json}; }

// What a route does with a message: keep the route, or drop it afterwards.
enum class Keep { Yes, No };

// A destination for incoming messages: one request, or one subscription.
struct Route {
  std::uint64_t token = 0;
  std::function<Keep(const Incoming&)> deliver;
  std::function<void(const Error&)> end;
  // Whether a malformed reply to this request ends it (true) or is skipped.
  bool end_on_malformed = false;
  // For requests without a request id: still waiting for the end of the
  // first answer, so an error with id -1 may be the gateway's refusal of it.
  bool awaiting_answer = false;
};

template <class Reply>
std::shared_ptr<detail::ReplyQueue<Reply>> make_queue(std::size_t limit) {
  return std::make_shared<detail::ReplyQueue<Reply>>(limit);
}

template <class Reply>
std::function<void(const Error&)> ender(const std::shared_ptr<detail::ReplyQueue<Reply>>& queue) {
  return [queue](const Error& e) { queue->end(e); };
}

}  // namespace

struct Client::Core : std::enable_shared_from_this<Core> {
  std::string address;
  std::int32_t client_id = 0;
  ClientOptions options;

  std::atomic<std::int32_t> next_order_id{0};
  std::atomic<std::int32_t> next_req_id{kFirstRequestId};

  // One connect at a time; requests that find the connection gone wait here.
  std::mutex connect_mutex;

  // Everything below is guarded by `mutex`.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<Connection> connection;
  std::uint64_t serial = 0;  // of the connection being opened or open
  bool alive = false;
  bool shut_down = false;
  std::int32_t server_version = 0;
  std::string connection_time;

  // Readiness of the connection being opened.
  struct Opening {
    bool got_next_id = false;
    bool got_accounts = false;
    std::optional<Error> lost;
    std::string last_error;  // the last non-notice error before the gateway closed
  };
  std::optional<Opening> opening;

  std::uint64_t next_token = 1;
  std::map<std::int32_t, Route> by_request;
  std::deque<std::shared_ptr<detail::ReplyQueue<std::string>>> account_waiters;
  std::optional<Route> positions_route;
  std::optional<Route> open_orders_route;
  std::multimap<std::int32_t, Route> cancel_routes;  // by order id
  std::optional<Route> order_updates_route;

  struct Session {
    std::shared_ptr<Connection> connection;
    std::uint64_t serial = 0;
    std::int32_t server_version = 0;
  };

  // --- connection lifecycle -------------------------------------------------

  TwsResult<Session> ensure_connected() {
    std::lock_guard connect_lock(connect_mutex);
    std::shared_ptr<Connection> stale;
    std::uint64_t my_serial = 0;
    {
      std::lock_guard lock(mutex);
      if (shut_down) return std::unexpected(Error{ErrorKind::Closed, 504, "connection closed: the client was dropped"});
      if (alive) return Session{connection, serial, server_version};
      stale = std::move(connection);
      my_serial = ++serial;
      opening.emplace();
    }
    if (stale) stale->close();

    auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    std::weak_ptr<Core> weak = weak_from_this();
    ConnectionCallbacks callbacks;
    callbacks.on_frame = [weak, my_serial](std::int32_t version, const std::vector<std::string_view>& fields) {
      if (auto core = weak.lock()) core->on_frame(my_serial, version, fields);
    };
    callbacks.on_lost = [weak, my_serial](const Error& why) {
      if (auto core = weak.lock()) core->on_lost(my_serial, why);
    };
    auto opened = Connection::open(address, client_id, options.connect_timeout, kMaxMessageLength,
                                   std::move(callbacks));
    if (!opened) {
      std::lock_guard lock(mutex);
      opening.reset();
      return std::unexpected(opened.error());
    }
    std::shared_ptr<Connection> conn = std::move(*opened);

    std::unique_lock lock(mutex);
    connection = conn;
    server_version = conn->hello().server_version;
    connection_time = conn->hello().connection_time;
    bool settled = changed.wait_until(lock, deadline, [&] {
      return opening->lost.has_value() || (opening->got_next_id && opening->got_accounts) || shut_down;
    });
    Opening result = std::move(*opening);
    opening.reset();
    if (!shut_down && settled && !result.lost) {
      alive = true;
      return Session{connection, serial, server_version};
    }
    connection.reset();
    lock.unlock();
    conn->close();
    if (!settled) {
      return std::unexpected(Error{ErrorKind::Timeout, 502,
                                   fmt::format("timed out after {} ms waiting for the gateway to accept the API "
                                               "connection (next valid id and managed accounts)",
                                               options.connect_timeout.count())});
    }
    if (result.lost) {
      Error error = *result.lost;
      error.kind = ErrorKind::Connect;
      if (error.text == "connection reset: the gateway closed the connection") {
        error.text = "connection reset: the gateway closed the connection during the handshake";
      }
      if (!result.last_error.empty()) error.text += " (" + result.last_error + ")";
      return std::unexpected(error);
    }
    return std::unexpected(Error{ErrorKind::Closed, 504, "connection closed: the client was dropped"});
  }

  void on_lost(std::uint64_t lost_serial, const Error& why) {
    std::lock_guard lock(mutex);
    if (lost_serial != serial) return;
    if (opening) {
      opening->lost = why;
      changed.notify_all();
      return;
    }
    if (!alive) return;
    alive = false;
    debug_println("[tws] {}", why.text);
    end_all_locked(why);
  }

  void end_all_locked(const Error& why) {
    for (auto& [id, route] : by_request) route.end(why);
    by_request.clear();
    for (auto& waiter : account_waiters) waiter->end(why);
    account_waiters.clear();
    if (positions_route) positions_route->end(why);
    positions_route.reset();
    if (open_orders_route) open_orders_route->end(why);
    open_orders_route.reset();
    for (auto& [id, route] : cancel_routes) route.end(why);
    cancel_routes.clear();
    if (order_updates_route) order_updates_route->end(why);
    order_updates_route.reset();
    changed.notify_all();
  }

  void shutdown() {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mutex);
      shut_down = true;
      alive = false;
      conn = std::move(connection);
      end_all_locked(Error{ErrorKind::Closed, 504, "connection closed: the client was dropped"});
    }
    if (conn) conn->close(options.close_timeout);
  }

  // --- routing ----------------------------------------------------------------

  void on_frame(std::uint64_t frame_serial, std::int32_t version, const std::vector<std::string_view>& fields) {
    std::lock_guard lock(mutex);
    if (frame_serial != serial || (!alive && !opening)) return;
    auto decoded = decode_message(fields, version);
    if (!decoded) {
      on_malformed_locked(decoded.error());
      return;
    }
    std::visit([&](const auto& message) { route_locked(message, *decoded); }, *decoded);
  }

  void on_malformed_locked(const MalformedMsg& bad) {
    debug_println("[tws] skipped malformed message {}: {}", bad.msg_id, bad.reason);
    if (!bad.req_id) return;
    auto it = by_request.find(*bad.req_id);
    if (it == by_request.end() || !it->second.end_on_malformed) return;
    it->second.end(Error{ErrorKind::Protocol, 508,
                         fmt::format("malformed reply (message {}) from the gateway: {}", bad.msg_id, bad.reason)});
    by_request.erase(it);
  }

  void to_request_locked(std::int32_t req_id, const Incoming& message) {
    auto it = by_request.find(req_id);
    if (it == by_request.end()) return;
    if (it->second.deliver(message) == Keep::No) by_request.erase(it);
  }

  void to_slot_locked(std::optional<Route>& slot, const Incoming& message) {
    if (!slot) return;
    if (slot->deliver(message) == Keep::No) {
      slot.reset();
      changed.notify_all();
    }
  }

  void to_order_updates_locked(const Incoming& message) {
    if (!order_updates_route) return;
    if (order_updates_route->deliver(message) == Keep::No) order_updates_route.reset();
  }

  void to_cancels_locked(std::int32_t order_id, const Incoming& message) {
    auto [first, last] = cancel_routes.equal_range(order_id);
    for (auto it = first; it != last;) {
      if (it->second.deliver(message) == Keep::No) {
        it = cancel_routes.erase(it);
      } else {
        ++it;
      }
    }
  }

  void route_locked(const NextValidIdMsg& m, const Incoming&) {
    std::int32_t current = next_order_id.load();
    while (current < m.order_id && !next_order_id.compare_exchange_weak(current, m.order_id)) {
    }
    if (opening) {
      opening->got_next_id = true;
      changed.notify_all();
    }
  }

  void route_locked(const ManagedAccountsMsg& m, const Incoming&) {
    if (opening && !opening->got_accounts) {
      opening->got_accounts = true;
      changed.notify_all();
      return;
    }
    if (account_waiters.empty()) return;
    auto waiter = std::move(account_waiters.front());
    account_waiters.pop_front();
    waiter->push(m.accounts);
    waiter->end(finished());
  }

  void route_locked(const ErrorMsg& m, const Incoming& message) {
    if (opening && m.id == -1 && !is_warning(m.code)) {
      opening->last_error = fmt::format("TWS error {}: {}", m.code, m.text);
    }
    if (by_request.contains(m.id)) {
      to_request_locked(m.id, message);
      return;
    }
    debug_println("[tws] notice {} for id {}: {}", m.code, m.id, m.text);
    if (m.id != -1) to_cancels_locked(m.id, message);
    if (m.id == -1 && !opening && !is_warning(m.code) && !is_connection_notice(m.code)) {
      end_awaiting_id_less_locked(gateway_error(m));
    }
    to_order_updates_locked(message);
  }

  // An error with id -1 names no request, so it ends every request without an
  // id that has not had its answer yet: failing one of them needlessly is
  // better than leaving the one it was meant for waiting forever.
  void end_awaiting_id_less_locked(const Error& why) {
    for (auto& waiter : account_waiters) waiter->end(why);
    account_waiters.clear();
    for (std::optional<Route>* slot : {&positions_route, &open_orders_route}) {
      if (*slot && (*slot)->awaiting_answer) {
        (*slot)->end(why);
        slot->reset();
        changed.notify_all();
      }
    }
  }

  void route_locked(const AccountSummaryMsg& m, const Incoming& message) { to_request_locked(m.req_id, message); }
  void route_locked(const AccountSummaryEndMsg& m, const Incoming& message) { to_request_locked(m.req_id, message); }
  void route_locked(const PositionMsg&, const Incoming& message) { to_slot_locked(positions_route, message); }
  void route_locked(const PositionEndMsg&, const Incoming& message) {
    to_slot_locked(positions_route, message);
    if (positions_route) positions_route->awaiting_answer = false;
  }
  void route_locked(const OpenOrderMsg&, const Incoming& message) {
    to_slot_locked(open_orders_route, message);
    to_order_updates_locked(message);
  }
  void route_locked(const OrderStatusMsg& m, const Incoming& message) {
    to_slot_locked(open_orders_route, message);
    to_cancels_locked(m.status.order_id, message);
    to_order_updates_locked(message);
  }
  void route_locked(const OpenOrderEndMsg&, const Incoming& message) { to_slot_locked(open_orders_route, message); }
  void route_locked(const ExecDetailsMsg&, const Incoming& message) { to_order_updates_locked(message); }
  void route_locked(const ExecDetailsEndMsg&, const Incoming&) {}
  void route_locked(const CommissionReportMsg&, const Incoming& message) { to_order_updates_locked(message); }
  void route_locked(const SymbolSamplesMsg& m, const Incoming& message) { to_request_locked(m.req_id, message); }
  void route_locked(const ContractDetailsMsg& m, const Incoming& message) { to_request_locked(m.req_id, message); }
  void route_locked(const ContractDetailsEndMsg& m, const Incoming& message) {
    to_request_locked(m.req_id, message);
  }
  void route_locked(const PnlMsg& m, const Incoming& message) { to_request_locked(m.req_id, message); }
  void route_locked(const CurrentTimeMsg&, const Incoming&) {}
  void route_locked(const UnknownMsg& m, const Incoming&) {
    debug_println("[tws] skipped message with unknown id {}", m.msg_id);
  }

  // --- sending ----------------------------------------------------------------

  // Sends on the session's connection; a connection that went away in the
  // meantime is a reset.
  TwsResult<void> send(const Session& session, TwsResult<std::string> frame) {
    if (!frame) return std::unexpected(frame.error());
    if (!session.connection->send(std::move(*frame))) return std::unexpected(not_connected());
    return {};
  }

  // Whether the session is still the live connection (call under `mutex`).
  bool current_locked(const Session& session) const { return alive && serial == session.serial; }

  std::int32_t take_req_id() { return next_req_id.fetch_add(1); }

  std::optional<std::chrono::steady_clock::time_point> deadline() const {
    if (!options.request_timeout) return std::nullopt;
    return std::chrono::steady_clock::now() + *options.request_timeout;
  }

  // Removes a route registered by request id and, when it was still there,
  // sends its cancel message on the same connection.
  void cancel_request(std::int32_t req_id, std::uint64_t token, std::uint64_t session_serial,
                      const std::function<TwsResult<std::string>()>& cancel_frame) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mutex);
      auto it = by_request.find(req_id);
      if (it == by_request.end() || it->second.token != token) return;
      by_request.erase(it);
      if (!alive || serial != session_serial || !cancel_frame) return;
      conn = connection;
    }
    if (auto frame = cancel_frame()) conn->send(std::move(*frame));
  }

  void cancel_slot(std::optional<Route> Core::*slot, std::uint64_t token, std::uint64_t session_serial,
                   const std::function<TwsResult<std::string>()>& cancel_frame) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mutex);
      std::optional<Route>& route = this->*slot;
      if (!route || route->token != token) return;
      route.reset();
      changed.notify_all();
      if (!alive || serial != session_serial || !cancel_frame) return;
      conn = connection;
    }
    if (auto frame = cancel_frame()) conn->send(std::move(*frame));
  }

  // Waits for the slot to be free on a live connection and fills it; the
  // connection is (re)established first.
  TwsResult<Session> claim_slot(std::optional<Route> Core::*slot, Route route) {
    while (true) {
      auto session = ensure_connected();
      if (!session) return std::unexpected(session.error());
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !(this->*slot) || !current_locked(*session) || shut_down; });
      if (shut_down) return std::unexpected(Error{ErrorKind::Closed, 504, "connection closed: the client was dropped"});
      if (!current_locked(*session)) continue;
      this->*slot = std::move(route);
      return session;
    }
  }
};

// --- Client -------------------------------------------------------------------

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Client::~Client() { core_->shutdown(); }

TwsResult<std::shared_ptr<Client>> Client::connect(std::string_view address, std::int32_t client_id,
                                                   ClientOptions options) {
  auto core = std::make_shared<Core>();
  core->address = std::string(address);
  core->client_id = client_id;
  core->options = options;
  auto session = core->ensure_connected();
  if (!session) return std::unexpected(session.error());
  return std::shared_ptr<Client>(new Client(std::move(core)));
}

std::int32_t Client::client_id() const { return core_->client_id; }

std::int32_t Client::server_version() const {
  std::lock_guard lock(core_->mutex);
  return core_->server_version;
}

std::string Client::connection_time() const {
  std::lock_guard lock(core_->mutex);
  return core_->connection_time;
}

bool Client::connected() const {
  std::lock_guard lock(core_->mutex);
  return core_->alive;
}

std::int32_t Client::next_order_id() { return core_->next_order_id.fetch_add(1); }

TwsResult<std::string> Client::managed_accounts() {
  auto session = core_->ensure_connected();
  if (!session) return std::unexpected(session.error());
  auto waiter = make_queue<std::string>(1);
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->current_locked(*session)) return std::unexpected(not_connected());
    core_->account_waiters.push_back(waiter);
  }
  if (auto sent = core_->send(*session, encode_req_managed_accounts()); !sent) {
    std::lock_guard lock(core_->mutex);
    std::erase(core_->account_waiters, waiter);
    return std::unexpected(sent.error());
  }
  auto reply = waiter->take(true, core_->deadline());
  if (!reply) {
    std::lock_guard lock(core_->mutex);
    std::erase(core_->account_waiters, waiter);
    // The oldest waiter takes the next reply, so a late answer to this request
    // would go to a later one; that is harmless, the text is the same.
    return std::string();
  }
  if (!*reply && reply->error().kind == ErrorKind::Finished) return std::string();
  return *reply;
}

namespace {

// Registers a request-id route on the live session; fails when the session is
// no longer the live connection.
TwsResult<void> add_request_route(Client::Core& core, const auto& session, std::int32_t req_id, Route route) {
  std::lock_guard lock(core.mutex);
  if (!core.current_locked(session)) return std::unexpected(not_connected());
  core.by_request.emplace(req_id, std::move(route));
  return {};
}

}  // namespace

TwsResult<AccountSummaryStream> Client::account_summary(std::string_view group, std::string_view tags) {
  auto session = core_->ensure_connected();
  if (!session) return std::unexpected(session.error());
  std::int32_t req_id = core_->take_req_id();
  auto queue = make_queue<AccountSummaryReply>(core_->options.max_queued_replies);
  Route route;
  {
    std::lock_guard lock(core_->mutex);
    route.token = core_->next_token++;
  }
  route.end = ender(queue);
  route.deliver = [queue](const Incoming& message) {
    if (auto* row = std::get_if<AccountSummaryMsg>(&message)) {
      queue->push(row->row);
    } else if (std::get_if<AccountSummaryEndMsg>(&message)) {
      queue->push(AccountSummaryEnd{});
    } else if (auto* error = std::get_if<ErrorMsg>(&message); error && !is_warning(error->code)) {
      queue->end(gateway_error(*error));
      return Keep::No;
    }
    return Keep::Yes;
  };
  std::uint64_t token = route.token;
  if (auto added = add_request_route(*core_, *session, req_id, std::move(route)); !added) {
    return std::unexpected(added.error());
  }
  std::weak_ptr<Core> weak = core_;
  std::uint64_t serial = session->serial;
  auto on_cancel = [weak, req_id, token, serial] {
    if (auto core = weak.lock()) {
      core->cancel_request(req_id, token, serial, [req_id] { return encode_cancel_account_summary(req_id); });
    }
  };
  if (auto sent = core_->send(*session, encode_req_account_summary(req_id, group, tags)); !sent) {
    core_->cancel_request(req_id, token, serial, nullptr);
    return std::unexpected(sent.error());
  }
  return AccountSummaryStream(queue, on_cancel);
}

TwsResult<PositionStream> Client::positions() {
  auto queue = make_queue<PositionReply>(core_->options.max_queued_replies);
  Route route;
  {
    std::lock_guard lock(core_->mutex);
    route.token = core_->next_token++;
  }
  route.end = ender(queue);
  route.deliver = [queue](const Incoming& message) {
    if (auto* row = std::get_if<PositionMsg>(&message)) {
      queue->push(row->row);
    } else if (std::get_if<PositionEndMsg>(&message)) {
      queue->push(PositionEnd{});
    }
    return Keep::Yes;
  };
  route.awaiting_answer = true;
  std::uint64_t token = route.token;
  auto session = core_->claim_slot(&Core::positions_route, std::move(route));
  if (!session) return std::unexpected(session.error());
  std::weak_ptr<Core> weak = core_;
  std::uint64_t serial = session->serial;
  auto on_cancel = [weak, token, serial] {
    if (auto core = weak.lock()) core->cancel_slot(&Core::positions_route, token, serial, encode_cancel_positions);
  };
  if (auto sent = core_->send(*session, encode_req_positions()); !sent) {
    core_->cancel_slot(&Core::positions_route, token, serial, nullptr);
    return std::unexpected(sent.error());
  }
  return PositionStream(queue, on_cancel);
}

TwsResult<OpenOrderStream> Client::all_open_orders() {
  auto queue = make_queue<OpenOrderReply>(core_->options.max_queued_replies);
  Route route;
  {
    std::lock_guard lock(core_->mutex);
    route.token = core_->next_token++;
  }
  route.end = ender(queue);
  route.deliver = [queue](const Incoming& message) {
    if (auto* order = std::get_if<OpenOrderMsg>(&message)) {
      queue->push(order->order);
    } else if (auto* status = std::get_if<OrderStatusMsg>(&message)) {
      queue->push(status->status);
    } else if (std::get_if<OpenOrderEndMsg>(&message)) {
      queue->push(OpenOrderEnd{});
      queue->end(finished());
      return Keep::No;
    }
    return Keep::Yes;
  };
  route.awaiting_answer = true;
  std::uint64_t token = route.token;
  auto session = core_->claim_slot(&Core::open_orders_route, std::move(route));
  if (!session) return std::unexpected(session.error());
  std::weak_ptr<Core> weak = core_;
  std::uint64_t serial = session->serial;
  auto on_cancel = [weak, token, serial] {
    if (auto core = weak.lock()) core->cancel_slot(&Core::open_orders_route, token, serial, nullptr);
  };
  if (auto sent = core_->send(*session, encode_req_all_open_orders()); !sent) {
    core_->cancel_slot(&Core::open_orders_route, token, serial, nullptr);
    return std::unexpected(sent.error());
  }
  return OpenOrderStream(queue, on_cancel);
}

TwsResult<void> Client::place_order(std::int32_t order_id, const Contract& contract, const Order& order) {
  auto session = core_->ensure_connected();
  if (!session) return std::unexpected(session.error());
  return core_->send(*session, encode_place_order(session->server_version, order_id, contract, order));
}

TwsResult<CancelStream> Client::cancel_order(std::int32_t order_id, std::string_view manual_order_cancel_time) {
  auto session = core_->ensure_connected();
  if (!session) return std::unexpected(session.error());
  auto frame = encode_cancel_order(session->server_version, order_id, manual_order_cancel_time);
  if (!frame) return std::unexpected(frame.error());
  auto queue = make_queue<CancelReply>(core_->options.max_queued_replies);
  Route route;
  route.end = ender(queue);
  route.deliver = [queue](const Incoming& message) {
    if (auto* status = std::get_if<OrderStatusMsg>(&message)) {
      queue->push(status->status);
    } else if (auto* error = std::get_if<ErrorMsg>(&message)) {
      queue->push(notice_of(*error));
    }
    return Keep::Yes;
  };
  std::uint64_t token = 0;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->current_locked(*session)) return std::unexpected(not_connected());
    token = route.token = core_->next_token++;
    core_->cancel_routes.emplace(order_id, std::move(route));
  }
  std::weak_ptr<Core> weak = core_;
  auto on_cancel = [weak, order_id, token] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lock(core->mutex);
    auto [first, last] = core->cancel_routes.equal_range(order_id);
    for (auto it = first; it != last; ++it) {
      if (it->second.token == token) {
        core->cancel_routes.erase(it);
        return;
      }
    }
  };
  CancelStream stream(queue, on_cancel);
  if (auto sent = core_->send(*session, std::move(frame)); !sent) return std::unexpected(sent.error());
  return stream;
}

namespace {

// Runs a one-shot request with a request id and collects its answer.
template <class Answer>
TwsResult<Answer> one_shot(Client::Core& core, const std::function<TwsResult<std::string>(std::int32_t, std::int32_t)>& encode,
                           std::function<Keep(const Incoming&, const std::shared_ptr<detail::ReplyQueue<Answer>>&,
                                              Answer&)> collect) {
  auto session = core.ensure_connected();
  if (!session) return std::unexpected(session.error());
  std::int32_t req_id = core.take_req_id();
  auto frame = encode(session->server_version, req_id);
  if (!frame) return std::unexpected(frame.error());
  auto queue = make_queue<Answer>(1);
  auto partial = std::make_shared<Answer>();
  Route route;
  route.end_on_malformed = true;
  route.end = ender(queue);
  route.deliver = [queue, partial, collect](const Incoming& message) {
    if (auto* error = std::get_if<ErrorMsg>(&message)) {
      if (is_warning(error->code)) return Keep::Yes;
      queue->end(gateway_error(*error));
      return Keep::No;
    }
    return collect(message, queue, *partial);
  };
  std::uint64_t token = 0;
  {
    std::lock_guard lock(core.mutex);
    if (!core.current_locked(*session)) return std::unexpected(not_connected());
    token = route.token = core.next_token++;
    core.by_request.emplace(req_id, std::move(route));
  }
  if (auto sent = core.send(*session, std::move(frame)); !sent) {
    core.cancel_request(req_id, token, session->serial, nullptr);
    return std::unexpected(sent.error());
  }
  auto answer = queue->take(true, core.deadline());
  core.cancel_request(req_id, token, session->serial, nullptr);
  if (!answer) return std::unexpected(Error{ErrorKind::Timeout, 0, "timed out waiting for the gateway's answer"});
  return *answer;
}

}  // namespace

TwsResult<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
  using Answer = std::vector<ContractDescription>;
  std::string text(pattern);
  auto answer = one_shot<Answer>(
      *core_, [text](std::int32_t, std::int32_t req_id) { return encode_req_matching_symbols(req_id, text); },
      [](const Incoming& message, const std::shared_ptr<detail::ReplyQueue<Answer>>& queue, Answer&) {
        if (auto* samples = std::get_if<SymbolSamplesMsg>(&message)) {
          queue->push(samples->descriptions);
          return Keep::No;
        }
        return Keep::Yes;
      });
  // A search the gateway never answers is an empty result.
  if (!answer && answer.error().kind == ErrorKind::Timeout) return Answer{};
  return answer;
}

TwsResult<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  using Answer = std::vector<ContractDetails>;
  return one_shot<Answer>(
      *core_,
      [contract](std::int32_t sv, std::int32_t req_id) { return encode_req_contract_details(sv, req_id, contract); },
      [](const Incoming& message, const std::shared_ptr<detail::ReplyQueue<Answer>>& queue, Answer& partial) {
        if (auto* details = std::get_if<ContractDetailsMsg>(&message)) {
          if (partial.size() >= 10000) {
            queue->end(Error{ErrorKind::Protocol, 508, "too many contract details in one answer"});
            return Keep::No;
          }
          partial.push_back(details->details);
        } else if (std::get_if<ContractDetailsEndMsg>(&message)) {
          queue->push(std::move(partial));
          return Keep::No;
        }
        return Keep::Yes;
      });
}

TwsResult<PnlSubscription> Client::pnl(std::string_view account, std::string_view model_code) {
  auto session = core_->ensure_connected();
  if (!session) return std::unexpected(session.error());
  std::int32_t req_id = core_->take_req_id();
  auto frame = encode_req_pnl(req_id, account, model_code);
  if (!frame) return std::unexpected(frame.error());
  auto queue = make_queue<Pnl>(core_->options.max_queued_replies);
  Route route;
  {
    std::lock_guard lock(core_->mutex);
    route.token = core_->next_token++;
  }
  route.end = ender(queue);
  route.deliver = [queue](const Incoming& message) {
    if (auto* update = std::get_if<PnlMsg>(&message)) {
      queue->push(update->pnl);
    } else if (auto* error = std::get_if<ErrorMsg>(&message); error && !is_warning(error->code)) {
      queue->end(gateway_error(*error));
      return Keep::No;
    }
    return Keep::Yes;
  };
  std::uint64_t token = route.token;
  if (auto added = add_request_route(*core_, *session, req_id, std::move(route)); !added) {
    return std::unexpected(added.error());
  }
  std::weak_ptr<Core> weak = core_;
  std::uint64_t serial = session->serial;
  auto on_cancel = [weak, req_id, token, serial] {
    if (auto core = weak.lock()) core->cancel_request(req_id, token, serial, [req_id] { return encode_cancel_pnl(req_id); });
  };
  if (auto sent = core_->send(*session, std::move(frame)); !sent) {
    core_->cancel_request(req_id, token, serial, nullptr);
    return std::unexpected(sent.error());
  }
  return PnlSubscription(queue, on_cancel);
}

TwsResult<OrderUpdateSubscription> Client::order_updates() {
  auto session = core_->ensure_connected();
  if (!session) return std::unexpected(session.error());
  auto queue = make_queue<OrderUpdate>(core_->options.max_queued_replies);
  Route route;
  route.end = ender(queue);
  route.deliver = [queue](const Incoming& message) {
    bool open = true;
    if (auto* order = std::get_if<OpenOrderMsg>(&message)) {
      open = queue->push(order->order);
    } else if (auto* status = std::get_if<OrderStatusMsg>(&message)) {
      open = queue->push(status->status);
    } else if (auto* execution = std::get_if<ExecDetailsMsg>(&message)) {
      open = queue->push(execution->execution);
    } else if (auto* report = std::get_if<CommissionReportMsg>(&message)) {
      open = queue->push(report->report);
    } else if (auto* error = std::get_if<ErrorMsg>(&message)) {
      open = queue->push(notice_of(*error));
    }
    // Nothing to cancel at the gateway: an ended subscription frees its slot.
    return open ? Keep::Yes : Keep::No;
  };
  std::uint64_t token = 0;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->current_locked(*session)) return std::unexpected(not_connected());
    if (core_->order_updates_route) {
      return std::unexpected(Error{ErrorKind::Refused, 0, "an order-update subscription is already open"});
    }
    token = route.token = core_->next_token++;
    core_->order_updates_route = std::move(route);
  }
  std::weak_ptr<Core> weak = core_;
  std::uint64_t serial = session->serial;
  auto on_cancel = [weak, token, serial] {
    if (auto core = weak.lock()) core->cancel_slot(&Core::order_updates_route, token, serial, nullptr);
  };
  return OrderUpdateSubscription(queue, on_cancel);
}

}  // namespace vexmoril::ibkr::tws
