// Logging. A component takes a LogFn in its configuration and logs nothing without one; each
// line starts with the component's area ("sync: ...").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarn::base {

using LogFn = std::function<void(std::string_view line)>;

// Line breaks inside a log line would let outside text forge extra lines: they become "\n"
// and "\r" escapes.
std::string OneLine(std::string_view text);

template <class... A>
void Logf(const LogFn& log, fmt::format_string<const A&...> format, const A&... args) {
  if (log) log(OneLine(fmt::format(format, args...)));
}

}  // namespace tarn::base
