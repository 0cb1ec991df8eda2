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

Error client_dropped() { return Error{ErrorKind::Closed, 504, "connection closed: the client was dropped"}; }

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
using QueuePtr = std::shared_ptr<detail::ReplyQueue<Reply>>;

template <class Reply>
QueuePtr<Reply> make_queue(std::size_t limit) {
  return std::make_shared<detail::ReplyQueue<Reply>>(limit);
}

// A route that hands its replies to `queue` through `deliver` and ends it
// with whatever ends the route.
template <class Reply>
Route route_to(const QueuePtr<Reply>& queue, std::function<Keep(const Incoming&)> deliver) {
  Route route;
  route.deliver = std::move(deliver);
  route.end = [queue](const Error& e) { queue->end(e); };
  return route;
}

// A reply that is the gateway's refusal of the request (not a warning) ends it.
template <class Reply>
bool ended_by_gateway(const Incoming& message, const QueuePtr<Reply>& queue) {
  auto* error = std::get_if<ErrorMsg>(&message);
  if (!error || is_warning(error->code)) return false;
  queue->end(gateway_error(*error));
  return true;
}

using Encoder = std::function<TwsResult<std::string>(std::int32_t server_version)>;
using CancelEncoder = std::function<TwsResult<std::string>()>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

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
  std::deque<Route> account_routes;  // managed accounts, answered oldest first
  std::optional<Route> positions_route;
  std::optional<Route> open_orders_route;
  std::multimap<std::int32_t, Route> cancel_routes;  // by order id
  std::optional<Route> order_updates_route;

  struct Session {
    std::shared_ptr<Connection> connection;
    std::uint64_t serial = 0;
    std::int32_t server_version = 0;
  };

  // Where a request's route is kept, which decides how its replies find it.
  struct ByRequestId { std::int32_t req_id; };
  struct ByOrderId { std::int32_t order_id; };
  struct ManagedAccountsQueue {};
  // The one route of its kind: a second request waits until it is free,
  // unless `busy` says why it is refused instead.
  struct Slot {
    std::optional<Route> Core::*route;
    const char* busy = nullptr;
  };
  using RouteKey = std::variant<ByRequestId, ByOrderId, ManagedAccountsQueue, Slot>;

  struct Request {
    RouteKey key;
    Route route;
    // The request's message for the server version; unset when nothing is sent.
    Encoder encode;
    // The cancel message, sent when the request is closed while its connection lives.
    CancelEncoder cancel;
  };

  // --- connection lifecycle -------------------------------------------------

  TwsResult<Session> ensure_connected() {
    std::lock_guard connect_lock(connect_mutex);
    std::shared_ptr<Connection> stale;
    std::uint64_t my_serial = 0;
    {
      std::lock_guard lock(mutex);
      if (shut_down) return std::unexpected(client_dropped());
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
    return std::unexpected(client_dropped());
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
    for (auto& route : account_routes) route.end(why);
    account_routes.clear();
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
      end_all_locked(client_dropped());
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
    // A message whose delivery fails (a queue that cannot grow) is lost alone.
    try {
      std::visit([&](const auto& message) { route_locked(message, *decoded); }, *decoded);
    } catch (const std::exception& e) {
      debug_println("[tws] dropped message {}: {}", fields.empty() ? std::string_view() : fields.front(), e.what());
    }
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

  void route_locked(const ManagedAccountsMsg&, const Incoming& message) {
    if (opening && !opening->got_accounts) {
      opening->got_accounts = true;
      changed.notify_all();
      return;
    }
    if (account_routes.empty()) return;
    Route route = std::move(account_routes.front());
    account_routes.pop_front();
    route.deliver(message);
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
    for (auto& route : account_routes) route.end(why);
    account_routes.clear();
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

  std::chrono::steady_clock::time_point answer_deadline() const {
    return std::chrono::steady_clock::now() + options.request_timeout;
  }

  Error timeout_waiting_for(std::string_view what) const {
    return Error{ErrorKind::Timeout, 0,
                 fmt::format("timed out after {} ms waiting for the gateway's answer to the {} request",
                             options.request_timeout.count(), what)};
  }

  // --- requests -----------------------------------------------------------------

  // Opens a routed request: connects when needed, registers the route under
  // its key on the live connection (waiting, at most the answer bound, for a
  // busy slot), and sends the request. Gives the action that closes the
  // request: it unregisters the route and sends the cancel message.
  TwsResult<std::function<void()>> open(Request request, std::string_view what) {
    const auto give_up = answer_deadline();
    const Slot* slot = std::get_if<Slot>(&request.key);
    std::optional<Session> session;
    std::uint64_t token = 0;
    while (!session) {
      auto connected = ensure_connected();
      if (!connected) return std::unexpected(connected.error());
      std::unique_lock lock(mutex);
      if (slot && !slot->busy) {
        bool free = changed.wait_until(lock, give_up, [&] {
          return !(this->*slot->route) || !current_locked(*connected) || shut_down;
        });
        if (!free) {
          return std::unexpected(Error{ErrorKind::Timeout, 0,
                                       fmt::format("timed out after {} ms waiting for an earlier {} request to end",
                                                   options.request_timeout.count(), what)});
        }
      }
      if (shut_down) return std::unexpected(client_dropped());
      if (!current_locked(*connected)) {
        if (slot && !slot->busy) continue;  // connect again and wait for the slot there
        return std::unexpected(not_connected());
      }
      if (slot && slot->busy && this->*slot->route) return std::unexpected(Error{ErrorKind::Refused, 0, slot->busy});
      token = request.route.token = next_token++;
      insert_locked(request.key, std::move(request.route));
      session = *connected;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    std::function<void()> close = [weak, key = request.key, token, serial = session->serial,
                                   cancel = std::move(request.cancel)] {
      if (auto core = weak.lock()) core->close_route(key, token, serial, cancel);
    };
    if (request.encode) {
      if (auto sent = send(*session, request.encode(session->server_version)); !sent) {
        close_route(request.key, token, session->serial, nullptr);
        return std::unexpected(sent.error());
      }
    }
    return close;
  }

  // A request whose answer the gateway sends once: waits for it, at most the
  // answer bound, then closes the request. When the reply stream ends
  // without the answer (no answer in time, the connection lost, the client
  // dropped), `unanswered` is the result when given.
  template <class Answer>
  TwsResult<Answer> ask(Request request, const QueuePtr<Answer>& queue, std::string_view what,
                        std::optional<Answer> unanswered = std::nullopt) {
    auto close = open(std::move(request), what);
    if (!close) return std::unexpected(close.error());
    queue->answer_by(answer_deadline(), timeout_waiting_for(what));
    TwsResult<Answer> answer = *queue->take(true, std::nullopt);
    (*close)();
    if (!answer && unanswered) {
      ErrorKind kind = answer.error().kind;
      if (kind == ErrorKind::Timeout || kind == ErrorKind::ConnectionReset || kind == ErrorKind::Closed) {
        return *std::move(unanswered);
      }
    }
    return answer;
  }

  // A request whose replies the caller reads as a stream; with `bounded`, its
  // first answer (up to the queue's answered()) must come within the bound.
  template <class Reply>
  TwsResult<ReplyStream<Reply>> stream(Request request, const QueuePtr<Reply>& queue, std::string_view what,
                                       bool bounded) {
    auto close = open(std::move(request), what);
    if (!close) return std::unexpected(close.error());
    if (bounded) queue->answer_by(answer_deadline(), timeout_waiting_for(what));
    return ReplyStream<Reply>(queue, *std::move(close));
  }

  void insert_locked(const RouteKey& key, Route route) {
    std::visit(Overloaded{
                   [&](const ByRequestId& k) { by_request.emplace(k.req_id, std::move(route)); },
                   [&](const ByOrderId& k) { cancel_routes.emplace(k.order_id, std::move(route)); },
                   [&](const ManagedAccountsQueue&) { account_routes.push_back(std::move(route)); },
                   [&](const Slot& k) { this->*k.route = std::move(route); },
               },
               key);
  }

  // Removes the route with this token if it is still there. True when no
  // other request holds its place, so that a cancel message concerns this
  // request alone: request ids are never reused, while a slot may have been
  // taken by the next request of its kind.
  bool remove_locked(const RouteKey& key, std::uint64_t token) {
    auto erase_token = [token](auto& routes, auto first, auto last) {
      for (auto it = first; it != last; ++it) {
        if (route_of(*it).token == token) {
          routes.erase(it);
          return;
        }
      }
    };
    return std::visit(Overloaded{
                          [&](const ByRequestId& k) {
                            auto it = by_request.find(k.req_id);
                            if (it != by_request.end() && it->second.token == token) by_request.erase(it);
                            return true;
                          },
                          [&](const ByOrderId& k) {
                            auto [first, last] = cancel_routes.equal_range(k.order_id);
                            erase_token(cancel_routes, first, last);
                            return true;
                          },
                          [&](const ManagedAccountsQueue&) {
                            erase_token(account_routes, account_routes.begin(), account_routes.end());
                            return true;
                          },
                          [&](const Slot& k) {
                            std::optional<Route>& route = this->*k.route;
                            if (!route) return true;
                            if (route->token != token) return false;
                            route.reset();
                            changed.notify_all();
                            return true;
                          },
                      },
                      key);
  }

  static const Route& route_of(const Route& route) { return route; }
  static const Route& route_of(const std::pair<const std::int32_t, Route>& entry) { return entry.second; }

  // Closes a request: its route goes, and its cancel message is sent when
  // the connection that carried the request is still up, however the
  // request ended (also after the gateway's error ended it). Sent under the
  // lock, so that a request of the same kind opened right after cannot
  // overtake its predecessor's cancel.
  void close_route(const RouteKey& key, std::uint64_t token, std::uint64_t session_serial,
                   const CancelEncoder& cancel) {
    std::lock_guard lock(mutex);
    if (!remove_locked(key, token) || !cancel || !alive || serial != session_serial) return;
    if (auto frame = cancel()) connection->send(std::move(*frame));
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
  auto queue = make_queue<std::string>(1);
  Route route = route_to(queue, [queue](const Incoming& message) {
    if (auto* accounts = std::get_if<ManagedAccountsMsg>(&message)) {
      queue->push(accounts->accounts);
      queue->end(finished());
    }
    return Keep::No;
  });
  route.awaiting_answer = true;
  auto reply = core_->ask<std::string>({Core::ManagedAccountsQueue{}, std::move(route),
                                        [](std::int32_t) { return encode_req_managed_accounts(); }, nullptr},
                                       queue, "managed-accounts");
  if (!reply && reply.error().kind == ErrorKind::Finished) return std::string();
  return reply;
}

TwsResult<AccountSummaryStream> Client::account_summary(std::string_view group, std::string_view tags) {
  std::int32_t req_id = core_->take_req_id();
  auto queue = make_queue<AccountSummaryReply>(core_->options.max_queued_replies);
  Route route = route_to(queue, [queue](const Incoming& message) {
    if (auto* row = std::get_if<AccountSummaryMsg>(&message)) {
      queue->push(row->row);
    } else if (std::get_if<AccountSummaryEndMsg>(&message)) {
      queue->push(AccountSummaryEnd{});
      queue->answered();
    } else if (ended_by_gateway(message, queue)) {
      return Keep::No;
    }
    return Keep::Yes;
  });
  return core_->stream({Core::ByRequestId{req_id}, std::move(route),
                        [req_id, group = std::string(group), tags = std::string(tags)](std::int32_t) {
                          return encode_req_account_summary(req_id, group, tags);
                        },
                        [req_id] { return encode_cancel_account_summary(req_id); }},
                       queue, "account-summary", true);
}

TwsResult<PositionStream> Client::positions() {
  auto queue = make_queue<PositionReply>(core_->options.max_queued_replies);
  Route route = route_to(queue, [queue](const Incoming& message) {
    if (auto* row = std::get_if<PositionMsg>(&message)) {
      queue->push(row->row);
    } else if (std::get_if<PositionEndMsg>(&message)) {
      queue->push(PositionEnd{});
      queue->answered();
    }
    return Keep::Yes;
  });
  route.awaiting_answer = true;
  return core_->stream({Core::Slot{&Core::positions_route}, std::move(route),
                        [](std::int32_t) { return encode_req_positions(); }, encode_cancel_positions},
                       queue, "positions", true);
}

TwsResult<OpenOrderStream> Client::all_open_orders() {
  auto queue = make_queue<OpenOrderReply>(core_->options.max_queued_replies);
  Route route = route_to(queue, [queue](const Incoming& message) {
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
  });
  route.awaiting_answer = true;
  return core_->stream({Core::Slot{&Core::open_orders_route}, std::move(route),
                        [](std::int32_t) { return encode_req_all_open_orders(); }, nullptr},
                       queue, "open-orders", true);
}

TwsResult<void> Client::place_order(std::int32_t order_id, const Contract& contract, const Order& order) {
  auto session = core_->ensure_connected();
  if (!session) return std::unexpected(session.error());
  return core_->send(*session, encode_place_order(session->server_version, order_id, contract, order));
}

TwsResult<CancelStream> Client::cancel_order(std::int32_t order_id, std::string_view manual_order_cancel_time) {
  auto queue = make_queue<CancelReply>(core_->options.max_queued_replies);
  Route route = route_to(queue, [queue](const Incoming& message) {
    if (auto* status = std::get_if<OrderStatusMsg>(&message)) {
      queue->push(status->status);
    } else if (auto* error = std::get_if<ErrorMsg>(&message)) {
      queue->push(notice_of(*error));
    }
    return Keep::Yes;
  });
  return core_->stream({Core::ByOrderId{order_id}, std::move(route),
                        [order_id, time = std::string(manual_order_cancel_time)](std::int32_t sv) {
                          return encode_cancel_order(sv, order_id, time);
                        },
                        nullptr},
                       queue, "cancel-order", false);
}

TwsResult<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
  using Answer = std::vector<ContractDescription>;
  std::int32_t req_id = core_->take_req_id();
  auto queue = make_queue<Answer>(1);
  Route route = route_to(queue, [queue](const Incoming& message) {
    if (auto* samples = std::get_if<SymbolSamplesMsg>(&message)) {
      queue->push(samples->descriptions);
      return Keep::No;
    }
    return ended_by_gateway(message, queue) ? Keep::No : Keep::Yes;
  });
  route.end_on_malformed = true;
  // A search whose replies end without an answer found nothing.
  return core_->ask<Answer>({Core::ByRequestId{req_id}, std::move(route),
                             [req_id, text = std::string(pattern)](std::int32_t) {
                               return encode_req_matching_symbols(req_id, text);
                             },
                             nullptr},
                            queue, "symbol-search", Answer{});
}

TwsResult<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  using Answer = std::vector<ContractDetails>;
  std::int32_t req_id = core_->take_req_id();
  auto queue = make_queue<Answer>(1);
  auto partial = std::make_shared<Answer>();
  Route route = route_to(queue, [queue, partial](const Incoming& message) {
    if (auto* details = std::get_if<ContractDetailsMsg>(&message)) {
      if (partial->size() >= 10000) {
        queue->end(Error{ErrorKind::Protocol, 508, "too many contract details in one answer"});
        return Keep::No;
      }
      partial->push_back(details->details);
    } else if (std::get_if<ContractDetailsEndMsg>(&message)) {
      queue->push(std::move(*partial));
      return Keep::No;
    } else if (ended_by_gateway(message, queue)) {
      return Keep::No;
    }
    return Keep::Yes;
  });
  route.end_on_malformed = true;
  return core_->ask<Answer>({Core::ByRequestId{req_id}, std::move(route),
                             [req_id, contract](std::int32_t sv) {
                               return encode_req_contract_details(sv, req_id, contract);
                             },
                             nullptr},
                            queue, "contract-details");
}

TwsResult<PnlSubscription> Client::pnl(std::string_view account, std::string_view model_code) {
  std::int32_t req_id = core_->take_req_id();
  auto queue = make_queue<Pnl>(core_->options.max_queued_replies);
  Route route = route_to(queue, [queue](const Incoming& message) {
    if (auto* update = std::get_if<PnlMsg>(&message)) {
      queue->push(update->pnl);
    } else if (ended_by_gateway(message, queue)) {
      return Keep::No;
    }
    return Keep::Yes;
  });
  return core_->stream({Core::ByRequestId{req_id}, std::move(route),
                        [req_id, account = std::string(account), model = std::string(model_code)](std::int32_t) {
                          return encode_req_pnl(req_id, account, model);
                        },
                        [req_id] { return encode_cancel_pnl(req_id); }},
                       queue, "P&L", false);
}

TwsResult<OrderUpdateSubscription> Client::order_updates() {
  auto queue = make_queue<OrderUpdate>(core_->options.max_queued_replies);
  Route route = route_to(queue, [queue](const Incoming& message) {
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
  });
  return core_->stream({Core::Slot{&Core::order_updates_route, "an order-update subscription is already open"},
                        std::move(route), nullptr, nullptr},
                       queue, "order-update", false);
}

}  // namespace vexmoril::ibkr::tws
