/*
 * Formats byte counts, time spans, local times and column tables for the commands. Span,
 * SpanMinutes and SpanSince all end in SpanOfSeconds, and the clock and date forms all go through
 * Local, so a change in either helper reaches the whole family. Table works in two passes, because
 * a column's width is known only after the last row has been measured.
 */
#include "cmd/tarnex/text_forms.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

namespace tarn::cli {
namespace {

using std::chrono::duration_cast;

std::string SpanOfSeconds(int64_t total) {
  std::string sign = total < 0 ? "-" : "";
  // Negating after the cast to unsigned keeps even the lowest int64_t defined. For -3605 the size
  // is 3605, giving h 1, m 0, sec 5 and the text -1h0m5s.
  const uint64_t s = total < 0 ? -static_cast<uint64_t>(total) : static_cast<uint64_t>(total);
  const uint64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

struct tm LocalTm(base::Time t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  return local;
}

bool SameDay(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

// strftime of the local time with the English month names, whatever the locale says.
std::string Local(base::Time t, const char* day_format, std::string_view year_and_time) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local = LocalTm(t);
  // An empty day_format simply ignores both arguments, which is how the forms without a day share
  // this path.
  std::string out = fmt::format(fmt::runtime(day_format), local.tm_mday, kMonths[local.tm_mon]);
  std::array<char, 64> rest{};
  const std::string pattern(year_and_time);
  strftime(rest.data(), rest.size(), pattern.c_str(), &local);
  return out + rest.data();
}

// Columns count characters, not bytes, so names beyond ASCII line up.
size_t CellWidth(std::string_view cell) {
  // UTF-8 continuation bytes have the top bits 10 and are skipped: "Zürich" is seven bytes but
  // counts as six.
  return std::count_if(cell.begin(), cell.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

}  // namespace

std::string Human(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits = "KMGTPE";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  int64_t div = 1024;
  // The integer quotient picks the unit before any rounding: 1048575 / 1024 is 1023, so the loop
  // stops at K and the print gives 1024.0 KB. Dividing bytes, not multiplying div first, avoids
  // overflow at the top.
  while (unit + 1 < kUnits.size() && bytes / div >= 1024) {
    div *= 1024;
    ++unit;
  }
  value /= static_cast<double>(div);
  return fmt::format("{:.1f} {}B", value, kUnits[unit]);
}

std::string Span(base::Duration d) {
  return SpanOfSeconds(duration_cast<std::chrono::seconds>(d).count());
}

std::string SpanMinutes(base::Duration d) {
  // The cut goes toward zero, so -5s becomes 0 minutes and loses its minus.
  return SpanOfSeconds(duration_cast<std::chrono::minutes>(d).count() * 60);
}

std::string SpanSince(base::Time t, base::Time now) { return Span(now - t); }

std::string LocalClock(base::Time t) { return Local(t, "", "%H:%M"); }
std::string LocalDayTime(base::Time t) { return Local(t, "{} {} ", "%H:%M"); }
std::string LocalDate(base::Time t) { return Local(t, "{} {} ", "%Y %H:%M"); }
std::string LocalComing(base::Time t, base::Time now) {
  const struct tm when = LocalTm(t);
  struct tm next_day = LocalTm(now);
  if (SameDay(when, next_day)) return LocalClock(t);
  next_day.tm_mday += 1;
  // Lets mktime work out summer time for the new day. Keeping today's flag could shift the hour
  // across a clock change and, near midnight, land on the wrong date.
  next_day.tm_isdst = -1;
  mktime(&next_day);  // normalised: the first of the next month, or of the next year
  if (SameDay(when, next_day)) return "tomorrow " + LocalClock(t);
  return LocalDayTime(t);
}
std::string LocalISO(base::Time t) { return Local(t, "", "%Y-%m-%d %H:%M"); }
std::string LocalRFC822(base::Time t) { return Local(t, "{:02} {} ", "%y %H:%M %Z"); }

std::string Table(const std::vector<std::string>& rows) {
  std::vector<std::vector<std::string_view>> cells;
  std::vector<size_t> widths;
  for (const std::string& row : rows) {
    auto& line = cells.emplace_back();
    std::string_view rest = row;
    for (size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
      line.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    line.push_back(rest);
    // A row's last cell is left out of the widths, so a long closing cell does not push other rows
    // apart.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], CellWidth(line[i]));
    }
  }
  std::string out;
  for (const auto& line : cells) {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      out += line[i];
      out.append(widths[i] + 2 - CellWidth(line[i]), ' ');
    }
    out += line.back();
    out += '\n';
  }
  return out;
}

}  // namespace tarn::cli
