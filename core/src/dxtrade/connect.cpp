/*
 * Signs in with the username and password from the keyring, opens the stream with the login's
 * cookies and, when a target account is known, switches to it and drains the stream while it
 * settles, reopening it if the account changed. It then rejects a live account unless allowed,
 * makes sure a default stock route is set, and builds the client from the session plus what the
 * stream reported. The steps must run in this order because each one reads state that the one
 * before it filled. The session ends up owned by the client, and the socket by the returned start
 * routine.
 */
#include "dxtrade/connect.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "credentials/credential_store.h"
#include "domain/debug.h"
#include "dxtrade/auth/account_switch.h"
#include "dxtrade/auth/cookie_jar.h"
#include "dxtrade/auth/login.h"
#include "dxtrade/client.h"
#include "dxtrade/default_route.h"
#include "dxtrade/exception_barrier.h"
#include "net/http_agent.h"

namespace vexmoril::dxtrade {

namespace {

std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Builds the Cookie header from the session's jar as it stands at this call, so a call made after
// the switch carries the cookies the switch left.
std::string jar_cookie_header(Session& session) { return auth::cookie_header(*session.cookies.lock()); }

// Reads the keyring entry named `user` and then its secret. `what` only names the item in the
// error, so a failure at either step reads, for example, "Failed to load password from keyring:
// ...".
Result<std::string> read_credential(std::string_view user, std::string_view what) {
  auto entry = credential_entry(user);
  if (!entry) {
    return fail(BrokerError::config(
        fmt::format("Failed to load {} from keyring: {}", what, entry.error().message)));
  }
  auto secret = entry->get_password();
  if (!secret) {
    return fail(BrokerError::config(
        fmt::format("Failed to load {} from keyring: {}", what, secret.error().message)));
  }
  return std::move(*secret);
}

// Applies what the stream sends while it settles after the switch. Tracking
// ids in these frames change nothing.
void drain_stream(WsConnection& connection, const ConnectTimings& timings) {
  // Sleeps first, then reads with the short drain timeout until `timings.drain` has passed or the
  // stream ends, applying every frame to the connection's state.
  std::this_thread::sleep_for(timings.settle_sleep);
  set_ws_read_timeout(connection.socket, timings.drain_read_timeout);
  std::string ignored_tracking_id;
  // With end_at_accounts false, only the deadline or the end of the stream stops this phase. The
  // Ignore rule leaves the connection's own tracking id untouched.
  read_stream_phase(connection.socket, connection.state, ignored_tracking_id,
                    TrackingIdRule::Ignore, false,
                    std::chrono::steady_clock::now() + timings.drain);
  // Puts back the regular read timeout, because the same socket is read again later.
  set_ws_read_timeout(connection.socket, timings.stream.read_timeout);
}

template <class List>
void carry_over(List& fresh, List saved, std::string_view what) {
  // The saved list replaces the fresh one only when the fresh list is empty and the saved one is
  // not. A non-empty fresh list always wins, and the two are never combined entry by entry.
  if (!fresh.empty() || saved.empty()) return;
  debug_println("[connect] Merging {} saved short locate {} from pre-switch WS", saved.size(),
                what);
  fresh = std::move(saved);
}

// A new stream for the new account. Short-locate lists that the new stream
// does not send again are kept from the old one.
Result<void> reopen_stream(WsConnection& connection, Session& session,
                           const ConnectTimings& timings) {
  // Copies are taken before the close, because `connection` is overwritten by the new stream
  // below.
  auto saved_destinations = connection.state.short_locate_destinations;
  auto saved_requests = connection.state.short_locate_requests;
  eprintln("[connect] Saved {} destinations and {} locates before new WS",
           saved_destinations.size(), saved_requests.size());
  (void)connection.socket.close();

  auto fresh = connect_ws(session.base_url, jar_cookie_header(session), timings.stream);
  if (!fresh) return fail(std::move(fresh.error()));
  // The new stream's state comes from its own opening frames, so anything the drain applied to the
  // old state is gone except what carry_over restores.
  connection = std::move(*fresh);
  eprintln("[connect] New WS handshake: {} destinations, {} requests",
           connection.state.short_locate_destinations.size(),
           connection.state.short_locate_requests.size());
  carry_over(connection.state.short_locate_destinations, std::move(saved_destinations),
             "destinations");
  carry_over(connection.state.short_locate_requests, std::move(saved_requests), "requests");
  return {};
}

// Passes whenever allow_live is set. Otherwise only an account whose paper flag is exactly true
// passes. An unknown current account fails with id "unknown", and a paper flag that is false or
// absent fails with the account's id and that flag.
Result<void> live_account_guard(const AccountState& state, bool allow_live) {
  if (allow_live) return {};
  if (!state.current_account) return fail(BrokerError::live_account_guard("unknown", std::nullopt));
  if (state.current_account->paper == true) return {};
  return fail(BrokerError::live_account_guard(state.current_account->id,
                                              state.current_account->paper));
}

Result<BrokerConnection> run_connect(const Config& config, const ConnectTimings& timings) {
  auto session = std::make_unique<Session>(net::make_http_agent(),
                                           without_trailing_slashes(config.broker.base_url));
  {
    // The braces limit the credentials' lifetime to the login step.
    auto username = read_credential("username", "username");
    if (!username) return fail(std::move(username.error()));
    auto password = read_credential("password", "password");
    if (!password) return fail(std::move(password.error()));
    if (auto signed_in = auth::login(*session, *username, *password); !signed_in) {
      return fail(std::move(signed_in.error()));
    }
  }

  auto opened = connect_ws(session->base_url, jar_cookie_header(*session), timings.stream);
  if (!opened) return fail(std::move(opened.error()));
  WsConnection connection = std::move(*opened);

  // An account id from the config wins. Otherwise the account the stream reports as current
  // becomes the target, so a switch to that same account still runs.
  const std::optional<std::string> target =
      config.account.id ? config.account.id : current_account_id(connection.state);
  if (target) {
    const auto current = current_account_id(connection.state);
    // A new stream is opened only when the current account is unknown or differs. For example,
    // current "A1" with target "A2" gives true, while equal ids keep the drained stream.
    const bool needs_new_ws = !current || *current != *target;
    eprintln("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target,
             debug_repr(current), needs_new_ws);
    eprintln("[connect] Pre-drain short locate: {} destinations, {} requests",
             connection.state.short_locate_destinations.size(),
             connection.state.short_locate_requests.size());
    // The switch goes over the HTTP session and runs even when the target is already current.
    if (auto switched = auth::switch_account(*session, *target); !switched) {
      return fail(std::move(switched.error()));
    }
    drain_stream(connection, timings);
    eprintln("[connect] Post-drain short locate: {} destinations, {} requests",
             connection.state.short_locate_destinations.size(),
             connection.state.short_locate_requests.size());
    if (needs_new_ws) {
      if (auto reopened = reopen_stream(connection, *session, timings); !reopened) {
        return fail(std::move(reopened.error()));
      }
    }
    eprintln("[connect] Final short locate: {} destinations, {} requests",
             connection.state.short_locate_destinations.size(),
             connection.state.short_locate_requests.size());
  }

  // Checks the account that is current after any switch and reopen, not the one first reported.
  if (auto guarded = live_account_guard(connection.state, config.account.allow_live); !guarded) {
    return fail(std::move(guarded.error()));
  }

  // `target` may be empty here; ensure_default_stock_route then writes nothing.
  auto route = ensure_default_stock_route(connection.state, target, connection.socket, *session,
                                          timings.route_pause);

  // The account id is looked up again after the switch, so without a configured id the client gets
  // the account that is current now.
  auto client = std::make_shared<DxTradeClient>(std::move(session), DxTradeClient::Fields{
      .tracking_id = connection.tracking_id,
      .default_stock_route = std::move(route),
      .account_id = config.account.id ? config.account.id : current_account_id(connection.state),
      .allow_live = config.account.allow_live,
  });

  // The routine owns the socket and gives it to the reader only when called. An exception while
  // spawning the reader becomes an error Result.
  StartStream start_stream(
      [socket = std::move(connection.socket),
       read_timeout = timings.reader_read_timeout]() mutable -> Result<EventStream> {
        return without_exceptions(
            [&]() -> Result<EventStream> { return spawn_ws_reader(std::move(socket), read_timeout); });
      });
  // The state is moved out last, after every step above has read from it.
  return BrokerConnection{std::move(connection.state), std::move(client), std::move(start_stream)};
}

}  // namespace

// Any exception thrown anywhere in the sequence comes back as a failed Result instead of reaching
// the caller.
Result<BrokerConnection> connect(const Config& config, const ConnectTimings& timings) {
  return without_exceptions([&] { return run_connect(config, timings); });
}

}  // namespace vexmoril::dxtrade
