/*
 * Pins down the text forms of times and durations with tables of exact values. The time table is
 * used both ways: each instant is formatted, and the expected text must parse back to the same
 * instant. Separate tests cover refused texts, offsets that cross a year end, and the forms that
 * depend on the machine's zone.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

namespace tarn::base {
namespace {

using namespace std::chrono;

// The last two rows are the ends of the 64-bit range; the magnitude of INT64_MIN is one more than
// INT64_MAX.
TEST(Duration, GoText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {seconds(45), "45s"},
      {seconds(180), "3m0s"},
      {hours(2), "2h0m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(7), "7ns"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {seconds(-90), "-1m30s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParseTable) {
  struct Case {
    const char* text;
    Duration want;
  } ok[] = {
      {"0", Duration(0)},         {"45s", seconds(45)},        {"3m0s", minutes(3)},
      {"1h30m", minutes(90)},     {"1.5h", minutes(90)},       {"300ms", milliseconds(300)},
      {"-2s", seconds(-2)},       {"1.5\u00b5s", nanoseconds(1500)},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // These fail for want of digits ("", "s", "."), of a unit ("5"), or of a known unit ("5x", and
  // "h-" in "1h-3m").
  for (const char* bad : {"", "s", "5", "5x", "1h-3m", "."}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

// Builds an instant from UTC fields. The sum stays in whole seconds until it becomes a 128-bit
// Time, so years 1 and 9999 do not overflow.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s)) +
         nanoseconds(ns);
}

// Each t is in UTC while the text shows local time, so 00:30 on 1 January at -05:30 reads 19:00 on
// 31 December. The rows for 1677 and 2262 lie one nanosecond outside what a signed 64-bit count
// from 1970 can hold.
TEST(Time, Rfc3339Forms) {
  struct Case {
    Time t;
    seconds offset;
    const char* want;
  } cases[] = {
      {At(2026, 12, 15, 19, 30, 1), seconds(0), "2026-12-15T19:30:01Z"},
      {At(2026, 12, 15, 19, 30, 1, 500'000'000), seconds(0), "2026-12-15T19:30:01.5Z"},
      {At(2026, 12, 15, 19, 30, 1, 123'456'789), seconds(3600),
       "2026-12-15T20:30:01.123456789+01:00"},
      {At(2026, 1, 1, 0, 30, 0), -hours(5) - minutes(30), "2025-12-31T19:00:00-05:30"},
      {At(1969, 12, 31, 23, 59, 59, 999'000'000), seconds(0), "1969-12-31T23:59:59.999Z"},
      {Time{}, seconds(3600), "0001-01-01T00:00:00Z"},
      // Every year a record may carry, beyond what 64 bits of nanoseconds hold.
      {At(1, 1, 1, 0, 0, 1), seconds(0), "0001-01-01T00:00:01Z"},
      {At(1, 1, 1, 0, 0, 0, 1), seconds(0), "0001-01-01T00:00:00.000000001Z"},
      {At(1677, 9, 21, 0, 12, 43, 145'224'191), seconds(0), "1677-09-21T00:12:43.145224191Z"},
      {At(2262, 4, 11, 23, 47, 16, 854'775'808), seconds(0), "2262-04-11T23:47:16.854775808Z"},
      {At(9999, 12, 31, 23, 59, 59), seconds(0), "9999-12-31T23:59:59Z"},
      {At(9999, 12, 31, 23, 59, 59, 999'999'999), -hours(1), "9999-12-31T22:59:59.999999999-01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t, c.offset), c.want);
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(Time, OffsetsReachAcrossTheYearEnds) {
  // Offsets may carry a time written in year 1 or 9999 into the year before or after.
  auto early = ParseTime("0001-01-01T00:30:00+01:00");
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, At(0, 12, 31, 23, 30, 0));
  auto late = ParseTime("9999-12-31T23:30:00-01:00");
  ASSERT_TRUE(late);
  // 23:30 at an offset of -01:00 is 00:30 UTC on the next day, the first of year 10000.
  EXPECT_EQ(*late, At(10000, 1, 1, 0, 30, 0));
  EXPECT_EQ(FormatTime(At(9999, 12, 31, 23, 30, 0), -hours(1)), "9999-12-31T22:30:00-01:00");
}

TEST(Time, LocalFormReadsBackAsTheSameInstant) {
  // The 42 ns survive only if the fraction keeps its leading zeros, as ".000000042".
  const Time t = At(2026, 7, 1, 12, 0, 0, 42);
  auto back = ParseTime(FormatTime(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

// Covers a missing time, a missing zone, impossible dates, a dot without digits, an offset without
// its colon, a space in place of the T, and trailing text.
TEST(Time, ParseRefusesMalformedTexts) {
  for (const char* bad : {"", "2026-12-15", "2026-12-15T19:30:01", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-15T19:30:01.Z",
                          "2026-12-15T19:30:01+0100", "2026-12-15 19:30:01Z",
                          "2026-12-15T19:30:01Zjunk"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(Time, LogTimestampShape) {
  // The digits depend on the current time and zone, so only the length and the separators are
  // checked.
  const std::string s = LogTimestamp(std::chrono::system_clock::now());
  ASSERT_EQ(s.size(), 20u) << s;
  EXPECT_EQ(s[4], '/');
  EXPECT_EQ(s[7], '/');
  EXPECT_EQ(s[10], ' ');
  EXPECT_EQ(s[13], ':');
  EXPECT_EQ(s.back(), ' ');
}

}  // namespace
}  // namespace tarn::base
