#include "internal/base/log.h"

namespace tarn::base {
namespace {

thread_local LogLevel line_level = LogLevel::kInfo;

}  // namespace

LogLevel LineLevel() { return line_level; }

void LogAt(LogLevel level, const LogFn& log, std::string_view line) {
  if (!log) return;
  // The outer level comes back however the log function ends, and after a line it logged
  // itself while it ran.
  struct Restore {
    LogLevel outer = line_level;
    ~Restore() { line_level = outer; }
  } restore;
  line_level = level;
  log(line);
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarn::base
