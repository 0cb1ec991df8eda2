#pragma once
// The order-history window of the probe: from midnight New York time of the
// local calendar date up to now.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace date {
class time_zone;
}

namespace vexmoril::cli {

struct HistoryWindow {
  std::int64_t from_ms = 0;  // milliseconds since 1970-01-01 00:00 UTC
  std::int64_t to_ms = 0;
  std::string from_text;  // "YYYY-MM-DD HH:MM:SS EST" (or EDT)
  std::string to_text;    // "YYYY-MM-DD HH:MM:SS[.fff[fff[fff]]] +HH:MM"
};

inline constexpr const char* kMidnightFailure = "failed to compute midnight ET";

// Fails (with kMidnightFailure) when midnight of the local date does not exist
// or exists twice in `eastern`. East of New York, early in the local day, from_ms
// lies after to_ms; the window is used as it is.
std::expected<HistoryWindow, std::string> history_window(std::chrono::system_clock::time_point now,
                                                         const date::time_zone& local,
                                                         const date::time_zone& eastern);

// "POST /api/orders/historyToOrders from={} to={} ({} -> {})"
std::string window_line(const HistoryWindow& window);

// The operating system's zone: the one TZ names when the database knows it,
// else the system setting. Throws std::runtime_error when neither is usable.
const date::time_zone& local_time_zone();

// America/New_York from the system time-zone database; throws std::runtime_error
// when the database lacks it.
const date::time_zone& new_york_time_zone();

}  // namespace vexmoril::cli
