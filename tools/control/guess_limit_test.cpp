// The guess bound's waits: free tries, then doubling up to the longest wait; a right try
// taken back; a quiet key forgotten; a full table making room.
#include "tools/control/guess_limit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

namespace tarn::controlserver {
namespace {

using namespace std::chrono_literals;

constexpr GuessLimitOptions kOptions{
    .free_tries = 2, .first_wait = 10s, .longest_wait = 30s, .forget_after = 1h, .max_keys = 2};

TEST(GuessLimitTest, WrongTriesWaitEverLongerUpToTheLongest) {
  base::FakeClock clock;
  GuessLimit limit(clock, kOptions);
  EXPECT_EQ(limit.Take("a"), 0s);
  EXPECT_EQ(limit.Take("a"), 0s);
  for (const base::Duration wait : {10s, 20s, 30s, 30s}) {
    EXPECT_EQ(limit.Take("a"), wait) << "refused, and not counted";
    EXPECT_EQ(limit.Take("a"), wait);
    clock.Advance(wait - 1s);
    EXPECT_EQ(limit.WaitOf("a"), 1s);
    clock.Advance(1s);
    EXPECT_EQ(limit.Take("a"), 0s);
  }
  EXPECT_EQ(limit.WaitOf("b"), 0s) << "keys wait alone";
}

TEST(GuessLimitTest, RightTriesAreTakenBackAndQuietKeysForgotten) {
  base::FakeClock clock;
  GuessLimit limit(clock, kOptions);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(limit.Take("a"), 0s) << i;
    limit.Right("a");
  }
  ASSERT_EQ(limit.Take("a"), 0s);
  ASSERT_EQ(limit.Take("a"), 0s);
  EXPECT_EQ(limit.WaitOf("a"), 10s);
  clock.Advance(1h);
  EXPECT_EQ(limit.Take("a"), 0s) << "forgotten after an hour's quiet";
  EXPECT_EQ(limit.Take("a"), 0s);
  limit.Forget("a");
  EXPECT_EQ(limit.WaitOf("a"), 0s);
}

TEST(GuessLimitTest, AFullTableLetsTheKeyQuietLongestGo) {
  base::FakeClock clock;
  GuessLimit limit(clock, kOptions);
  for (const char* key : {"a", "b"}) {
    limit.Take(key);
    limit.Take(key);
    clock.Advance(1s);
  }
  EXPECT_EQ(limit.Take("c"), 0s);
  EXPECT_EQ(limit.WaitOf("a"), 0s) << "made room";
  EXPECT_GT(limit.WaitOf("b"), 0s);
}

// Keys come from callers (the e-mail of a login may be a whole body long): a table full of
// long ones holds little more than their count.
TEST(GuessLimitTest, LongKeysTakeNoMoreRoomThanShortOnes) {
  base::FakeClock clock;
  constexpr size_t kKeys = 1000;
  GuessLimit limit(clock, {.max_keys = kKeys});
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = in_use();
  std::string key(16 << 10, 'x');
  for (size_t i = 0; i < kKeys; ++i) {
    key.replace(0, 8, fmt::format("{:08}", i));
    ASSERT_EQ(limit.Take(key), 0s);
  }
  const size_t after = in_use();
  EXPECT_LT(after - std::min(after, before), size_t{1} << 20) << "of 16 MiB of keys";
  for (int i = 1; i < GuessLimitOptions{}.free_tries; ++i) ASSERT_EQ(limit.Take(key), 0s);
  EXPECT_GT(limit.Take(key), 0s) << "a key is still counted under its hash";
}

}  // namespace
}  // namespace tarn::controlserver
