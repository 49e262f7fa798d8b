// The text forms the information commands share: byte sizes, spans of time, the local time
// forms, and tables laid out in columns. Pure functions of their arguments (the local time
// forms read the process's time zone); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace tarn::cli {

// 1023 B, 1.0 KB, 1.5 MB ...: powers of 1024 with one decimal.
std::string Human(int64_t bytes);

// A span cut to whole seconds, as 0s, 45s, 1m5s, 1h0m5s; a negative span has a leading minus.
std::string Span(base::Duration d);
// The same, cut to whole minutes (5m0s; under a minute 0s).
std::string SpanMinutes(base::Duration d);
// The span from `t` until now, in whole seconds.
std::string SpanSince(base::Time t, base::Time now);

// Local time as 15:04.
std::string LocalClock(base::Time t);
// Local time as 2 Jan 15:04.
std::string LocalDayTime(base::Time t);
// Local time as 2 Jan 2026 15:04.
std::string LocalDate(base::Time t);
// A time to come as the day of `now` reads it: 15:04 that day, tomorrow 15:04 the next one,
// else 2 Jan 15:04.
std::string LocalComing(base::Time t, base::Time now);
// Local time as 2026-01-02 15:04.
std::string LocalISO(base::Time t);
// Local time as 05 Mar 26 14:07 CET.
std::string LocalRFC822(base::Time t);

// Rows of tab-separated cells in columns as wide as their widest cell plus two spaces; the
// last cell of a row is not padded and a row without a tab stays as it is. One line per row.
std::string Table(const std::vector<std::string>& rows);

}  // namespace tarn::cli
