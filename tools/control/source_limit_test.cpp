// The bound on new registrations by source address: a burst of turns refilled over time, an
// address counted as its IPv4 self when mapped into IPv6 and an IPv6 one by its /64.
#include "tools/control/source_limit.h"

#include <gtest/gtest.h>

namespace tarn::controlserver {
namespace {

using namespace std::chrono_literals;

// A clock whose time of day can be moved, as the system's can, apart from the time that passed.
class SettableClock : public base::FakeClock {
 public:
  base::Time Now() override { return FakeClock::Now() + moved; }
  base::Duration moved{};
};

TEST(SourceLimitTest, TurnsRefillWithTheTimeThatPassedAndNotWithTheSystemsTime) {
  SettableClock clock;
  SourceLimit limit(clock, {.burst = 2, .refill = 1min});
  EXPECT_TRUE(limit.Take("192.0.2.1"));
  EXPECT_TRUE(limit.Take("::ffff:192.0.2.1"));
  EXPECT_FALSE(limit.Take("192.0.2.1"));
  EXPECT_TRUE(limit.Take("2001:db8:1:2::1"));
  EXPECT_TRUE(limit.Take("2001:db8:1:2:ffff::9"));
  EXPECT_FALSE(limit.Take("2001:db8:1:2::3"));
  EXPECT_TRUE(limit.Take("2001:db8:1:3::1"));

  clock.moved = 24h;
  EXPECT_FALSE(limit.Take("192.0.2.1")) << "the system's time set forward";
  clock.moved = -24h;
  clock.Advance(1min);
  EXPECT_TRUE(limit.Take("192.0.2.1")) << "a minute passed, though the system's time went back";
  EXPECT_FALSE(limit.Take("192.0.2.1"));
}

}  // namespace
}  // namespace tarn::controlserver
