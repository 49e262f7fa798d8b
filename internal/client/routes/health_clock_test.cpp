#include "internal/client/routes/health_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// The check comes every period on the clock it is given, whatever else happens, and ends with
// the context or Stop.
TEST(HealthClock, ChecksEveryPeriodUntilStopped) {
  base::FakeClock clock;
  std::atomic<int> checks{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto health = HealthClock::Start(ctx, clock, /*watch_network=*/false, nullptr, "test",
                                   [&](const base::Context&) { ++checks; });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(kHealthPeriod - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(checks.load(), 0);
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return checks.load() == 1; }));
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(kHealthPeriod);
  ASSERT_TRUE(Eventually([&] { return checks.load() == 2; }));

  cancel();
  health->Stop();
  clock.Advance(10 * kHealthPeriod);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(checks.load(), 2);
}

}  // namespace
}  // namespace tarn::client
