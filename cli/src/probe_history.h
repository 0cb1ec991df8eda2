#pragma once
// probe-history: lists the orders the connect learnt, starts the live stream,
// asks for the day's order history and dumps the orders that then arrive.

#include <chrono>
#include <functional>
#include <iosfwd>

#include "domain/broker_connection.h"

namespace date {
class time_zone;
}

namespace vexmoril::cli {

struct ProbeSettings {
  std::chrono::steady_clock::duration listen_for = std::chrono::seconds(10);
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };
  // Null: the operating system's zone and America/New_York.
  const date::time_zone* local_zone = nullptr;
  const date::time_zone* eastern_zone = nullptr;
};

// Returns the exit status: 0 after the summary, 1 when the stream does not
// start or the history request fails. Output lines go to `out`, progress and
// failures to `err`.
int run_probe_history(BrokerConnection& connection, std::ostream& out, std::ostream& err,
                      const ProbeSettings& settings = {});

}  // namespace vexmoril::cli
