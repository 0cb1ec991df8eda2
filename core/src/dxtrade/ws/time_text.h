#pragma once
// The time texts of the stream records: UTC, "%Y-%m-%dT%H:%M:%SZ".

#include <chrono>
#include <cstdint>
#include <string>

namespace vexmoril::dxtrade {

// Epoch milliseconds as UTC time text, the milliseconds cut off. The empty text
// for a value outside the calendar (years 0000 to 9999) and for a negative
// value that is not a whole number of seconds.
std::string format_epoch_millis(std::int64_t ms);

// The given UTC time, fractions of a second dropped.
std::string format_utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace vexmoril::dxtrade
