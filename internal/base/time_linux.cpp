/*
 * Takes the local offset at an instant from the C library's time zone rules.
 */
#include "internal/base/time.h"

#include <ctime>

namespace tarn::base {

std::chrono::seconds LocalOffset(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto when = static_cast<std::time_t>(secs);
  std::tm tm{};
  // An instant that localtime_r cannot convert is treated as UTC.
  if (localtime_r(&when, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace tarn::base
