/*
 * Converts times and durations to and from text. Formatting shifts the instant by the offset,
 * reads the result as a calendar date and appends the fraction and the offset. Parsing goes the
 * other way: it checks the fixed columns, then the optional fraction and the zone, and subtracts
 * the offset. Time{} is handled apart in both directions so that its special text round-trips.
 * Malformed input comes back as a failed Result that quotes the text.
 */
#include "internal/base/time.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace tarn::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Floors t to whole seconds, splitting off the nanoseconds (also for times before 1970).
std::pair<std::chrono::sys_seconds, int64_t> SplitSeconds(Time t) {
  // Flooring keeps the remainder non-negative: 1 ms before 1970 becomes second -1 plus 999'000'000
  // ns.
  const auto secs = std::chrono::floor<seconds>(t);
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t - secs).count();
  return {std::chrono::sys_seconds(secs.time_since_epoch()), ns};
}

std::string CivilText(std::chrono::sys_seconds local) {
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string FractionText(int64_t ns) {
  if (ns == 0) return {};
  // Padding to nine digits keeps the place value: 500'000'000 gives ".5" and 42 gives
  // ".000000042". Zero has already returned, so the stripping stops at a non-zero digit.
  std::string digits = fmt::format("{:09}", ns);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string OffsetText(seconds offset) {
  if (offset.count() == 0) return "Z";
  const int64_t total = offset.count();
  // The sign is written separately, so the parts must come from the magnitude: -19800 gives
  // "-05:30".
  const int64_t abs = total < 0 ? -total : total;
  return fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
}

// Reads exactly n decimal digits at pos; on failure out may hold a partial value and must not be
// used.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatTime(Time t, seconds utc_offset) {
  if (IsZero(t)) return std::string(kZeroText);
  auto [secs, ns] = SplitSeconds(t);
  return CivilText(secs + utc_offset) + FractionText(ns) + OffsetText(utc_offset);
}

std::string FormatTime(Time t) {
  if (IsZero(t)) return std::string(kZeroText);
  // Uses the offset in force at t, not the current one, since a zone's offset can change over the
  // year.
  return FormatTime(t, LocalOffset(t));
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("time: cannot parse {:?} as RFC 3339", s)); };
  int y, mo, d, h, mi, sec;
  // The length test must precede the direct indexing that follows it. Twenty is the 19 characters
  // of date and time plus at least one for the zone.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      // Digits after the ninth are consumed but dropped, so a longer fraction is cut, not rounded.
      if (n < 9) ns = ns * 10 + (s[pos] - '0');
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 with n = 1, and eight more factors
    // of ten make 500'000'000.
    for (; n < 9; ++n) ns *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // ok() refuses dates such as February 30. Second 60 is let through for leap seconds and rolls
  // over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && ns == 0 && offset == 0) {
    return Time{};  // the zero time
  }
  const auto local = sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     seconds(sec);
  // The fields are local, so the offset is taken away: 20:30:01+01:00 is 19:30:01 UTC.
  return Time(local - seconds(offset)) + nanoseconds(ns);
}

std::string FormatDuration(Duration d) {
  // Go's rules: below a second a single unit (ns, µs, ms) with a fraction; otherwise
  // hours, minutes and seconds with the seconds' fraction, leading zero units left out.
  int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  // INT64_MIN cannot be negated in 64 bits. Adding one first makes the negation fit, and the one
  // is added back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  auto fraction = [](uint64_t value, int digits) {
    // value split as whole.fraction with `digits` fractional digits, trailing zeros dropped
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string out = fmt::format("{}", value / scale);
    uint64_t frac = value % scale;
    if (frac != 0) {
      // The padding keeps leading zeros: 1050 ns has the remainder 50, written "050", which ends
      // as "1.05".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out;
  };
  std::string out;
  if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000'000) {
    out = fraction(u, 3) + "\u00b5s";
  } else if (u < 1000'000'000) {
    out = fraction(u, 6) + "ms";
  } else {
    // Built from the right: 3723.5 s leaves 3.5 s and 62 minutes, giving "3.5s", "2m3.5s" and then
    // "1h2m3.5s". Zero minutes and seconds after a larger unit stay, as in "2h0m0s".
    const uint64_t secs_ns = u % 60'000'000'000ULL;
    const uint64_t mins = u / 60'000'000'000ULL;
    out = fraction(secs_ns, 9) + "s";
    if (mins > 0) {
      out = fmt::format("{}m", mins % 60) + out;
      if (mins >= 60) out = fmt::format("{}h", mins / 60) + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("time: invalid duration {:?}", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    // Set by a digit on either side of the dot, so ".5s" and "5.s" pass while "." is refused.
    bool any = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, any = true) value = value * 10 + (s[i] - '0');
    if (i < s.size() && s[i] == '.') {
      long double scale = 0.1L;
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, any = true, scale /= 10) {
        value += (s[i] - '0') * scale;
      }
    }
    if (!any) return bad();
    // The unit runs to the next digit or dot, which splits "1h30m" into two terms. A sign further
    // in becomes part of the unit, so "1h-3m" fails on "h-".
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    const std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return bad();
    total += value * mult;
    s.remove_prefix(j);
  }
  // Must come before llround, whose result is unspecified when the value does not fit.
  if (total > static_cast<long double>(INT64_MAX)) return bad();
  const auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

std::string LogTimestamp(Time t) {
  const auto secs = SplitSeconds(t).first;
  // The fixed positions edited below rely on CivilText padding the year to four digits.
  std::string civil = CivilText(secs + LocalOffset(t));
  // "2026-12-15T19:30:01" -> "2026/12/15 19:30:01 "
  civil[4] = '/';
  civil[7] = '/';
  civil[10] = ' ';
  return civil + " ";
}

}  // namespace tarn::base
