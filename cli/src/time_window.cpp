#include "time_window.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string_view>

#include <date/tz.h>
#include <fmt/format.h>

#ifdef _WIN32
#include "platform/paths.h"
#endif

namespace vexmoril::cli {
namespace {

#ifdef _WIN32
// Windows has no IANA database of its own: the program ships one, with CLDR's
// names of the Windows zones, in the tzdata folder beside it. Set before
// anything looks a zone up.
const bool kTimeZoneDatabaseBesideTheProgram = [] {
  date::set_install(platform::c_library_path(platform::program_folder() / "tzdata"));
  return true;
}();
#endif

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::int64_t epoch_millis(std::chrono::sys_time<nanoseconds> t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The fraction of a second with as few of 3, 6 or 9 digits as show it exactly;
// nothing for a whole second.
std::string fraction_text(nanoseconds below_second) {
  const auto ns = below_second.count();
  if (ns == 0) return "";
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
  return fmt::format(".{:09}", ns);
}

std::string offset_text(seconds offset) {
  const auto total = duration_cast<minutes>(offset).count();
  const auto magnitude = total < 0 ? -total : total;
  return fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace

std::chrono::seconds LocalZone::offset_at(std::chrono::sys_seconds t) const {
  if (zone_ != nullptr) return zone_->get_info(t).offset;
  const std::time_t time = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
#ifdef _WIN32
  _tzset();
  const bool converted = localtime_s(&local, &time) == 0;
#else
  // localtime_r need not look at TZ again by itself.
  tzset();
  const bool converted = localtime_r(&time, &local) != nullptr;
#endif
  if (!converted) throw std::runtime_error("the C library cannot convert the time to local time");
  // The local calendar time read as if it were UTC, less the time itself.
  const auto local_as_utc =
      date::sys_days(date::year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday) +
      std::chrono::hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
  return local_as_utc - t;
}

std::expected<HistoryWindow, std::string> history_window(std::chrono::system_clock::time_point now,
                                                         const LocalZone& local,
                                                         const date::time_zone& eastern) {
  const auto now_ns = std::chrono::time_point_cast<nanoseconds>(now);
  const seconds local_offset = local.offset_at(date::floor<seconds>(now_ns));
  const auto local_now = date::local_time<nanoseconds>(now_ns.time_since_epoch() + local_offset);
  const auto local_date = date::floor<date::days>(local_now);

  const date::local_seconds midnight{local_date};
  const date::local_info eastern_info = eastern.get_info(midnight);
  if (eastern_info.result != date::local_info::unique) return std::unexpected(kMidnightFailure);
  const date::sys_seconds midnight_utc{midnight.time_since_epoch() - eastern_info.first.offset};

  HistoryWindow window;
  window.from_ms = epoch_millis(midnight_utc);
  window.to_ms = epoch_millis(now_ns);
  window.from_text = date::format("%F %T ", midnight) + eastern_info.first.abbrev;
  const auto local_whole = date::floor<seconds>(local_now);
  window.to_text = date::format("%F %T", local_whole) + fraction_text(local_now - local_whole) + " " +
                   offset_text(local_offset);
  return window;
}

std::string window_line(const HistoryWindow& window) {
  return fmt::format("POST /api/orders/historyToOrders from={} to={} ({} -> {})", window.from_ms,
                     window.to_ms, window.from_text, window.to_text);
}

LocalZone local_time_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (name.starts_with(':')) name.remove_prefix(1);
    if (!name.empty()) {
      try {
        return *date::locate_zone(name);
      } catch (const std::runtime_error&) {
      }
    }
    // A POSIX rule, a file path or an empty TZ: the C library reads them as
    // the system does.
    return LocalZone::c_library();
  }
  try {
    return *date::current_zone();
  } catch (const std::runtime_error&) {
    return LocalZone::c_library();
  }
}

const date::time_zone& new_york_time_zone() { return *date::locate_zone("America/New_York"); }

}  // namespace vexmoril::cli
