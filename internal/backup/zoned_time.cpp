/*
 * Keeps the UTC offset beside a moment: taken from the machine's time zone for a given moment, or
 * from the end of the text when read back from JSON. ParseTime must accept the text first, as
 * OffsetOf reads its digits without checking them.
 */
#include "internal/backup/zoned_time.h"

#include <ctime>
#include <string_view>

namespace tarn::backup {
namespace {

// The offset written at the end of an RFC 3339 text that ParseTime accepted: "Z" or "±hh:mm".
std::chrono::seconds OffsetOf(std::string_view text) {
  if (text.empty() || text.back() == 'Z' || text.back() == 'z' || text.size() < 6) {
    return std::chrono::seconds(0);
  }
  // For "-05:30" the sum is 5 * 3600 + 30 * 60 = 19800, returned as -19800 seconds.
  const std::string_view tail = text.substr(text.size() - 6);
  const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
  const int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
  const std::chrono::seconds offset(hours * 3600 + minutes * 60);
  return tail[0] == '-' ? -offset : offset;
}

}  // namespace

ZonedTime InLocalZone(base::Time at) {
  // Floor rounds moments before 1970 down too: -0.5 s becomes -1, not 0.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return ZonedTime{at, std::chrono::seconds(tm.tm_gmtoff)};
}

boost::json::value TarnToJson(const ZonedTime& t) {
  return boost::json::value(base::FormatTime(t.at, t.offset));
}

base::Result<void> TarnFromJson(const boost::json::value& v, ZonedTime& out) {
  // Null succeeds and leaves out as it was.
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(base::Error("cannot read a time from a non-string"));
  const std::string_view text(v.get_string().data(), v.get_string().size());
  auto at = base::ParseTime(text);
  if (!at) return base::Fail(at.error());
  out = ZonedTime{*at, OffsetOf(text)};
  return {};
}

}  // namespace tarn::backup
