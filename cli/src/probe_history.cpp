/*
 * Runs the probe-history subcommand on a connected broker. It first lists on `err` the orders the
 * handshake delivered, then starts the event stream and drains what it already queued, counting
 * orders only. It then computes the history window from the settings (or the system zones), posts
 * the history request, and listens until a deadline fixed once, writing every Orders event to
 * `out` as JSON. Ticks are dropped silently and other events are named by their variant index. A
 * stream or request failure returns 1; a window that cannot be formed aborts the process.
 */
#include "probe_history.h"

#include <cstdlib>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "order_json.h"
#include "print.h"
#include "time_window.h"

namespace vexmoril::cli {
namespace {

// The window cannot be formed: the run stops abnormally, as an impossible
// state of the time-zone rules deserves.
[[noreturn]] void stop_abnormally(std::ostream& err, std::string_view message) {
  err << message << std::endl;
  // Aborting means no exit status is returned and no exception leaves current_window.
  std::abort();
}

HistoryWindow current_window(const ProbeSettings& settings, std::ostream& err) {
  try {
    // A null local_zone falls back to the operating system's zone; a given zone converts through
    // LocalZone's implicit constructor.
    const LocalZone local = settings.local_zone ? LocalZone(*settings.local_zone) : local_time_zone();
    const date::time_zone& eastern =
        settings.eastern_zone ? *settings.eastern_zone : new_york_time_zone();
    // A failed window and any std::exception thrown inside the try, such as an unconvertible local
    // time or a missing database zone, both end in stop_abnormally.
    auto window = history_window(settings.wall_clock(), local, eastern);
    if (!window) stop_abnormally(err, window.error());
    return *window;
  } catch (const std::exception& e) {
    stop_abnormally(err, fmt::format("failed to read the local time zone: {}", e.what()));
  }
}

void print_orders_event(std::ostream& out, const event::Orders& orders) {
  println(out, "=== ORDERS event: account={} count={} ===", orders.account_id, orders.orders.size());
  // An order that cannot be written as JSON still takes a line, an empty one.
  for (const Order& order : orders.orders) out << order_json_text(order) << '\n';
  out.flush();
}

}  // namespace

int run_probe_history(BrokerConnection& connection, std::ostream& out, std::ostream& err,
                      const ProbeSettings& settings) {
  println(err, "Orders from WS handshake: {}", connection.state.orders.size());
  for (const Order& order : connection.state.orders) {
    println(err, "  [handshake] {} {} chain={}", text_or_unknown(order.instrument),
            text_or_unknown(order.status), text_or_unknown(order.orderChainId));
  }

  Result<EventStream> started = std::move(connection.start_stream)();
  if (!started) {
    println(err, "Failed to start WS stream: {}", started.error());
    return 1;
  }
  EventStream stream = std::move(*started);

  // What the stream queued before the request is only counted, not dumped.
  for (;;) {
    // try_recv does not wait; the drain ends at the first result that is not an event, empty queue
    // or error alike.
    auto received = stream.events.try_recv();
    auto* event = std::get_if<BrokerEvent>(&received);
    if (event == nullptr) break;
    if (const auto* orders = std::get_if<event::Orders>(event)) {
      println(err, "[pre-POST ws] got {} orders", orders->orders.size());
    }
  }

  const HistoryWindow window = current_window(settings, err);
  println(err, "{}", window_line(window));
  if (Result<void> posted = connection.broker->request_order_history(window.from_ms, window.to_ms);
      !posted) {
    println(err, "POST failed: {}", posted.error());
    return 1;
  }
  println(err, "POST sent, listening for WS response...");

  // The deadline is fixed once, so with the default 10 seconds listening stops 10 seconds after
  // the request however many events arrive.
  const auto deadline = std::chrono::steady_clock::now() + settings.listen_for;
  std::size_t total_orders = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto received = stream.events.recv_until(deadline);
    // A timeout and a disconnect both end the listening; only the disconnect is reported.
    if (auto* error = std::get_if<RecvError>(&received)) {
      if (*error == RecvError::Disconnected) println(err, "[ws] disconnected");
      break;
    }
    const BrokerEvent& event = std::get<BrokerEvent>(received);
    if (const auto* orders = std::get_if<event::Orders>(&event)) {
      total_orders += orders->orders.size();
      print_orders_event(out, *orders);
    } else if (!std::holds_alternative<event::Tick>(event)) {
      // The variant index identifies the event's alternative, since these events are otherwise not
      // decoded here.
      println(err, "[ws] other event: Discriminant({})", event.index());
    }
  }

  if (total_orders > 0) {
    println(out, "Total orders received: {}", total_orders);
  } else {
    println(out, "No ORDERS events received within 10s after POST.");
  }
  out.flush();
  // The status is 0 even when no orders arrived.
  return 0;
}

}  // namespace vexmoril::cli
