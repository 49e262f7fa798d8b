// Time values and their text forms: RFC 3339 times and Go-style duration texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::base {

// Wall-clock instants with nanosecond resolution over every year that a record may carry
// (0001 to 9999, and more): a 64-bit count of nanoseconds reaches only 1678 to 2261, so the
// count is 128 bits wide. The machine's clock (system_clock::time_point) converts to it, and
// it converts back where a system call wants that form, exactly only within 1678 to 2261. The
// difference of two times is a 128-bit span too; it becomes a Duration on assignment. The
// default value, Time{}, is the unset ("zero") time: it is written as 0001-01-01T00:00:00Z
// and that text reads back as Time{}.
using Time = std::chrono::time_point<std::chrono::system_clock,
                                     std::chrono::duration<__int128, std::nano>>;
// Spans of time between -292 and +292 years, to the nanosecond.
using Duration = std::chrono::nanoseconds;

inline bool IsZero(Time t) { return t == Time{}; }

// A reading of the monotonic clock (Clock::Mono), for ages and durations: it moves at the pace
// of real time and never jumps. MonoTime{} is "never": no real reading is that small.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

inline bool IsZero(MonoTime t) { return t == MonoTime{}; }

// RFC 3339 with as many fractional digits as needed (up to nine) and the offset of the given
// zone ("Z" for UTC).
std::string FormatTime(Time t, std::chrono::seconds utc_offset);
// As above, in the machine's local time zone at that instant.
std::string FormatTime(Time t);
// The offset of the machine's local time zone from UTC at that instant.
std::chrono::seconds LocalOffset(Time t);
// Reads any RFC 3339 time, with or without fractional seconds.
Result<Time> ParseTime(std::string_view text);

// Go's duration text: "45s", "3m0s", "2h0m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);
// Reads texts such as "90s", "1h30m", "1.5h", "300ms".
Result<Duration> ParseDuration(std::string_view text);

// The service log line prefix: local date and time as "2026/12/15 19:30:01 ".
std::string LogTimestamp(Time t);

}  // namespace tarn::base
