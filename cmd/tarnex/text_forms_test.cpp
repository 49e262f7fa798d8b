#include "cmd/tarnex/text_forms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;

TEST(TextForms, Human) {
  const struct {
    int64_t bytes;
    std::string_view text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the one-decimal print rounds up, the unit stays
      {1048576, "1.0 MB"},
      {int64_t{1} << 60, "1.0 EB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Human(c.bytes), c.text) << c.bytes;
}

TEST(TextForms, Spans) {
  const struct {
    base::Duration d;
    std::string_view seconds, minutes;
  } cases[] = {
      {0s, "0s", "0s"},
      {45s, "45s", "0s"},
      {65s, "1m5s", "1m0s"},
      {83400ms, "1m23s", "1m0s"},  // cut, not rounded
      {3605s, "1h0m5s", "1h0m0s"},
      {3900s, "1h5m0s", "1h5m0s"},
      {-5s, "-5s", "0s"},
      {-3605s, "-1h0m5s", "-1h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Span(c.d), c.seconds) << c.seconds;
    EXPECT_EQ(SpanMinutes(c.d), c.minutes) << c.seconds;
  }
}

TEST(TextForms, TableColumns) {
  EXPECT_EQ(Table({"ID\tCOUNTRY\tCITY", "7\tGermany\tFrankfurt", "12\tFrance\tParis"}),
            "ID  COUNTRY  CITY\n"
            "7   Germany  Frankfurt\n"
            "12  France   Paris\n");
  // A row without a tab stays as it is; columns count characters, not bytes.
  EXPECT_EQ(Table({"A\tB", "(none yet)", "Zürich\tx"}),
            "A       B\n"
            "(none yet)\n"
            "Zürich  x\n");
  // Rows of different lengths: the last cell of each is not padded.
  EXPECT_EQ(Table({"a\tbb\tc", "aaa\tb"}), "a    bb  c\naaa  b\n");
}

TEST(TextForms, LocalTimes) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-01-02 15:04:05 UTC
  const base::Time t = base::Time{} + std::chrono::seconds(1767366245);
  EXPECT_EQ(LocalClock(t), "15:04");
  EXPECT_EQ(LocalDayTime(t), "2 Jan 15:04");
  EXPECT_EQ(LocalDate(t), "2 Jan 2026 15:04");
  EXPECT_EQ(LocalRFC822(t), "02 Jan 26 15:04 UTC");
}

// A time to come names its day once it is not today's, across a month's and a year's end.
TEST(TextForms, TimesToComeSayWhichDay) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto at = [](int64_t unix_seconds) {
    return base::Time{} + std::chrono::seconds(unix_seconds);
  };
  const base::Time now = at(1767366245);       // 2026-01-02 15:04:05
  const base::Time new_year = at(1798757940);  // 2026-12-31 22:59:00
  struct Case {
    base::Time t, now;
    std::string text;
  };
  const Case cases[] = {
      {at(1767398340), now, "23:59"},            // later the same day
      {at(1767315600), now, "01:00"},            // earlier the same day: due now
      {at(1767401520), now, "tomorrow 00:52"},   // 2026-01-03
      {at(1767520800), now, "4 Jan 10:00"},      // the day after tomorrow
      {at(1767272400), now, "1 Jan 13:00"},      // yesterday
      {at(1798764720), new_year, "tomorrow 00:52"},  // 2027-01-01
  };
  for (const Case& c : cases) EXPECT_EQ(LocalComing(c.t, c.now), c.text);
}

}  // namespace
}  // namespace tarn::cli
