// Logging. A component takes a LogFn in its configuration and logs nothing without one; each
// line starts with the component's area ("sync: ...").
//
// A line also has a level. Most lines are news (kInfo, what Logf writes); a failure that the
// user may have to act on is logged with LogErrorf, one that passes by itself with
// LogWarningf. The level travels beside the text rather than in it: while a log function
// runs, LineLevel() on that thread tells it the level of the line it was given, so that
// sinks which file lines by level (the system's journal) can, and every other sink and every
// LogFn signature stays as it is. A log function that hands a line to another thread takes
// the level with it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarn::base {

using LogFn = std::function<void(std::string_view line)>;

// The syslog priorities of the levels.
enum class LogLevel { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// The level of the line that the log function running on this thread was given: kInfo
// outside LogAt.
LogLevel LineLevel();

// Line breaks inside a log line would let outside text forge extra lines: they become "\n"
// and "\r" escapes.
std::string OneLine(std::string_view text);

// Writes one line at `level` through `log`, when there is one.
void LogAt(LogLevel level, const LogFn& log, std::string_view line);

template <class... A>
void Logf(const LogFn& log, fmt::format_string<const A&...> format, const A&... args) {
  if (log) LogAt(LogLevel::kInfo, log, OneLine(fmt::format(format, args...)));
}

template <class... A>
void LogErrorf(const LogFn& log, fmt::format_string<const A&...> format, const A&... args) {
  if (log) LogAt(LogLevel::kError, log, OneLine(fmt::format(format, args...)));
}

template <class... A>
void LogWarningf(const LogFn& log, fmt::format_string<const A&...> format, const A&... args) {
  if (log) LogAt(LogLevel::kWarning, log, OneLine(fmt::format(format, args...)));
}

}  // namespace tarn::base
