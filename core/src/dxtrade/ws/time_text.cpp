/*
 * Formats epoch times as fixed-width UTC text without a date library. The seconds are split into a
 * day number and a second of the day. The day number becomes a proleptic Gregorian date through
 * civil_from_days, and the digits are written into a template string. days_from_civil serves only
 * the compile-time range bounds and checks. Days outside years 0000 to 9999 give an empty text.
 */
#include "dxtrade/ws/time_text.h"

#include <string>

namespace vexmoril::dxtrade {

namespace {
// Day number (0 = 1970-01-01) of a proleptic Gregorian date, and back.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end. Worked example for 1970-01-01: year 1969, era 4, year_of_era 369,
  // day_of_year 306, day_of_era 135080. Then 584388 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Worked example for -1: era 4, day_of_era 135079, year_of_era 369, day_of_year 305, shifted_month
// 9, day 31, month 12 and year 1969, which gives 1969-12-31.
constexpr Civil civil_from_days(std::int64_t days) {
  days += 719468;
  // Floors the division for negative day numbers, so days before the era start land in the
  // previous 400-year era.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The calendar this system writes: four-digit years.
constexpr std::int64_t kFirstDay = days_from_civil(0, 1, 1);
// Bounds the day numbers so every year fits the template's four digits.
constexpr std::int64_t kLastDay = days_from_civil(9999, 12, 31);
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(civil_from_days(-1).year == 1969);

std::string format_epoch_seconds(std::int64_t seconds) {
  // C++ division truncates toward zero, so a negative remainder is moved into the previous day.
  // Example: -1 gives day -1 and second 86399, which is 1969-12-31T23:59:59Z.
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  if (days < kFirstDay || days > kLastDay) return std::string();
  const Civil date = civil_from_days(days);
  // Written digit by digit: this runs for every order and locate on the stream.
  std::string text = "0000-00-00T00:00:00Z";
  // Writes `width` digits from right to left. The values here are never negative and fit their
  // widths.
  const auto put = [&text](std::size_t at, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) {
      text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
  };
  put(0, date.year, 4);
  put(5, date.month, 2);
  put(8, date.day, 2);
  put(11, second_of_day / 3600, 2);
  put(14, second_of_day / 60 % 60, 2);
  put(17, second_of_day % 60, 2);
  return text;
}
}  // namespace

// Example: -1000 gives second -1. With -1500, the remainder -500 becomes -500000000, which wraps
// above the limit and gives an empty text. With 1500, the result is second 1.
std::string format_epoch_millis(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  // A negative remainder wraps to a huge unsigned value: no valid instant.
  const auto nanos = static_cast<std::uint32_t>((ms % 1000) * 1000000);
  if (nanos >= 2'000'000'000u) return std::string();
  return format_epoch_seconds(seconds);
}

// floor, unlike truncation, moves a fractional instant before 1970 to the earlier second.
std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  return format_epoch_seconds(
      std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

}  // namespace vexmoril::dxtrade
