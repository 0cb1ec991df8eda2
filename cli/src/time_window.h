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

// The operating system's local zone: a zone of the time-zone database, or the
// C library's local time, which follows TZ however it is written (a POSIX
// rule such as "<+0545>-5:45", a file path).
class LocalZone {
 public:
  // A zone of the database; implicit, so that a zone stands wherever a local
  // zone is wanted.
  LocalZone(const date::time_zone& zone) : zone_(&zone) {}  // NOLINT(google-explicit-constructor)
  static LocalZone c_library() { return LocalZone(); }

  // The offset from UTC at `t`. Throws std::runtime_error when the C library
  // cannot convert the time.
  std::chrono::seconds offset_at(std::chrono::sys_seconds t) const;

 private:
  LocalZone() = default;
  const date::time_zone* zone_ = nullptr;  // null: the C library's local time
};

// Fails (with kMidnightFailure) when midnight of the local date does not exist
// or exists twice in `eastern`. East of New York, early in the local day, from_ms
// lies after to_ms; the window is used as it is.
std::expected<HistoryWindow, std::string> history_window(std::chrono::system_clock::time_point now,
                                                         const LocalZone& local,
                                                         const date::time_zone& eastern);

// "POST /api/orders/historyToOrders from={} to={} ({} -> {})"
std::string window_line(const HistoryWindow& window);

// The operating system's zone: the database zone that TZ names; the C
// library's local time when TZ is set to anything else; the system setting
// when TZ is not set (the C library's local time when the database cannot
// name that either).
LocalZone local_time_zone();

// America/New_York from the system time-zone database; throws std::runtime_error
// when the database lacks it.
const date::time_zone& new_york_time_zone();

}  // namespace vexmoril::cli
