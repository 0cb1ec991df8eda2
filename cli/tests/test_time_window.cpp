/*
 * Checks history_window. It takes the local calendar date of now, finds midnight of that date in
 * the second zone given, and returns both midnight and now as epoch milliseconds, each with a
 * text. The start text uses that zone's abbreviation; the end text uses the local zone with its
 * offset and as many sub-second digits as now carries. A midnight the zone skips or repeats is an
 * error, and the remaining tests cover reading the local zone from TZ and the request line.
 */
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "time_window.h"
#include "scoped_env.h"

namespace vexmoril::cli::test_time_window {
namespace {

using namespace std::chrono;

// Builds a UTC time point, with an optional sub-second part, cast to system_clock's own tick.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                             nanoseconds below = nanoseconds(0)) {
  const auto midnight = sys_days(year{y} / month{m} / std::chrono::day{d});
  return time_point_cast<system_clock::duration>(midnight + hours(hh) + minutes(mm) + seconds(ss) + below);
}

// duration_cast truncates, so sub-millisecond parts are dropped.
std::int64_t millis(system_clock::time_point t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

struct WindowCase {
  const char* name;
  const char* local_zone;
  system_clock::time_point now;
  system_clock::time_point expected_from;
  const char* from_text;
  const char* to_text;
};

TEST(HistoryWindow, MidnightNewYorkOfTheLocalDate) {
  // In the Tokyo case, 15:30 UTC is already 00:30 the next day at +09:00, so the start is 05:00
  // UTC of that later day, after now. In the Los Angeles case, 07:30 UTC is 23:30 the previous day
  // at -08:00, while New York's midnight of that date still falls under EDT, at 04:00 UTC.
  const WindowCase cases[] = {
      {"winter in New York", "America/New_York", utc(2026, 1, 15, 17, 4, 5),
       utc(2026, 1, 15, 5, 0, 0), "2026-01-15 00:00:00 EST", "2026-01-15 12:04:05 -05:00"},
      {"summer in New York, milliseconds", "America/New_York",
       utc(2026, 7, 4, 3, 59, 59, milliseconds(500)), utc(2026, 7, 3, 4, 0, 0),
       "2026-07-03 00:00:00 EDT", "2026-07-03 23:59:59.500 -04:00"},
      {"UTC, microseconds", "Etc/UTC", utc(2026, 12, 16, 9, 0, 0, microseconds(123456)),
       utc(2026, 12, 16, 5, 0, 0), "2026-12-16 00:00:00 EST", "2026-12-16 09:00:00.123456 +00:00"},
      {"half-hour offset, nanoseconds", "Asia/Kolkata", utc(2026, 3, 1, 0, 0, 0, nanoseconds(1)),
       utc(2026, 3, 1, 5, 0, 0), "2026-03-01 00:00:00 EST", "2026-03-01 05:30:00.000000001 +05:30"},
      // East of New York early in the day: midnight New York lies after now.
      {"Tokyo just after midnight", "Asia/Tokyo", utc(2026, 1, 9, 15, 30, 0),
       utc(2026, 1, 10, 5, 0, 0), "2026-01-10 00:00:00 EST", "2026-01-10 00:30:00 +09:00"},
      {"west of New York late in the day", "America/Los_Angeles", utc(2026, 11, 2, 7, 30, 0),
       utc(2026, 11, 1, 4, 0, 0), "2026-11-01 00:00:00 EDT", "2026-11-01 23:30:00 -08:00"},
  };
  const date::time_zone& eastern = new_york_time_zone();
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = history_window(c.now, *date::locate_zone(c.local_zone), eastern);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->from_ms, millis(c.expected_from));
    EXPECT_EQ(window->to_ms, millis(c.now));
    // from_text is always in the second zone, here New York, whatever the local zone.
    EXPECT_EQ(window->from_text, c.from_text);
    EXPECT_EQ(window->to_text, c.to_text);
  }
}

TEST(HistoryWindow, CutsBelowOneMillisecond) {
  const auto now = utc(2026, 5, 5, 12, 0, 0, microseconds(1999));
  auto window = history_window(now, *date::locate_zone("Etc/UTC"), new_york_time_zone());
  ASSERT_TRUE(window.has_value());
  // 1999 µs is 1.999 ms, which is truncated to 1 ms, not rounded to 2.
  EXPECT_EQ(window->to_ms % 1000, 1);
}

TEST(HistoryWindow, MidnightThatIsMissingOrRepeatedFails) {
  // Havana moves its clocks at midnight: in March midnight does not exist, in
  // November it happens twice.
  const date::time_zone& havana = *date::locate_zone("America/Havana");
  const date::time_zone& utc_zone = *date::locate_zone("Etc/UTC");
  for (const auto now : {utc(2026, 3, 8, 12, 0, 0), utc(2026, 11, 1, 12, 0, 0)}) {
    // The problem zone is passed as the second zone, the one whose midnight is computed, yet the
    // error text still says ET.
    auto window = history_window(now, utc_zone, havana);
    ASSERT_FALSE(window.has_value());
    EXPECT_EQ(window.error(), "failed to compute midnight ET");
  }
  // The day after the change succeeds, so the failure is tied to the transition itself.
  EXPECT_TRUE(history_window(utc(2026, 3, 9, 12, 0, 0), utc_zone, havana).has_value());
}

#ifndef _WIN32
// The rules below are POSIX TZ texts, which the Windows C library does not
// read.

TEST(LocalTimeZone, TzThatIsNoZoneNameIsReadAsTheCLibraryReadsIt) {
  // POSIX offsets count hours west of UTC, so -5:45 means 5 h 45 min east, and 18:30 UTC becomes
  // 00:15 the next day there. The AAA3BBB rule is UTC-3 with summer time one hour ahead, giving
  // -02:00 in July. A leading colon names a zone file.
  const struct {
    const char* tz;
    system_clock::time_point now;
    const char* from_text;
    const char* to_text;
  } cases[] = {
      // Near midnight the offset decides the date, and so the window's start.
      {"<+0545>-5:45", utc(2026, 1, 15, 18, 30, 0), "2026-01-16 00:00:00 EST",
       "2026-01-16 00:15:00 +05:45"},
      {"<-0330>3:30", utc(2026, 1, 15, 2, 0, 0), "2026-01-14 00:00:00 EST",
       "2026-01-14 22:30:00 -03:30"},
      {"AAA3BBB,M3.2.0,M11.1.0", utc(2026, 7, 1, 12, 0, 0), "2026-07-01 00:00:00 EDT",
       "2026-07-01 10:00:00 -02:00"},
      {":Asia/Kolkata", utc(2026, 3, 1, 0, 0, 0), "2026-03-01 00:00:00 EST",
       "2026-03-01 05:30:00 +05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // As a user's shell sets it before starting the program.
    vexmoril::testing::ScopedEnv tz("TZ", c.tz);
    auto window = history_window(c.now, local_time_zone(), new_york_time_zone());
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->from_text, c.from_text);
    EXPECT_EQ(window->to_text, c.to_text);
  }
}
#endif  // _WIN32

TEST(HistoryWindow, WindowLine) {
  HistoryWindow window{1768453200000, 1768496645000, "2026-01-15 00:00:00 EST",
                       "2026-01-15 12:04:05 -05:00"};
  // The line carries no trailing newline; the probe's output adds one after it.
  EXPECT_EQ(window_line(window),
            "POST /api/orders/historyToOrders from=1768453200000 to=1768496645000 "
            "(2026-01-15 00:00:00 EST -> 2026-01-15 12:04:05 -05:00)");
}

}  // namespace
}  // namespace vexmoril::cli::test_time_window
