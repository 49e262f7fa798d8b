/*
 * Checks timers, sleeping, ticking and notices, mostly on a fake clock that stands still until a
 * test advances it. Advance runs the due timers in the calling thread, so results can be read
 * right after it; where a second thread waits, the test first lets it register its timer or gives
 * it a short real pause.
 */
#include "internal/base/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/task.h"

namespace tarn::base {
namespace {

using namespace std::chrono_literals;

// The timers are due at 10, 20 and 30 s but made in another order. Advancing to 25 s runs only the
// first, as the second was stopped; 5 s more lands exactly on 30 s, which already counts as due.
TEST(FakeClock, TimersRunInDueOrderAndCanBeStopped) {
  FakeClock clock;
  const Time start = clock.Now();
  std::vector<int> order;
  std::vector<Time> seen;
  auto t3 = clock.AfterFunc(30s, [&] { order.push_back(3); });
  auto t1 = clock.AfterFunc(10s, [&] {
    order.push_back(1);
    seen.push_back(clock.Now());
  });
  auto t2 = clock.AfterFunc(20s, [&] { order.push_back(2); });
  EXPECT_TRUE(t2->Stop());
  EXPECT_FALSE(t2->Stop());
  clock.Advance(25s);
  EXPECT_EQ(order, std::vector<int>{1});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], start + 10s) << "a timer sees the time it was due";
  EXPECT_EQ(clock.Now(), start + 25s);
  clock.Advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(t1->Stop());
}

// Setting the wall clock, as NTP or a user does, moves no age and no timer.
TEST(FakeClock, WallClockJumpsLeaveMonotonicReadingAndTimers) {
  FakeClock clock;
  const Time wall = clock.Now();
  const MonoTime mono = clock.Mono();
  EXPECT_FALSE(IsZero(mono));
  int fired = 0;
  auto timer = clock.AfterFunc(10s, [&] { ++fired; });
  // The jumps add up to one hour back, an offset the wall reading must keep while time advances.
  for (Duration jump : {Duration(1h), Duration(-2h)}) {
    clock.SetWall(jump);
    EXPECT_EQ(clock.Mono(), mono);
    EXPECT_EQ(fired, 0);
  }
  EXPECT_EQ(clock.Now(), wall - 1h);
  clock.Advance(10s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.Mono(), mono + 10s);
  EXPECT_EQ(clock.Now(), wall - 1h + 10s) << "the wall clock goes on from where it was set";
}

TEST(FakeClock, SleepWakesOnAdvance) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  Task sleeper = StartTask("sleeper", [&] {
    auto r = clock.Sleep(Context::Background(), 90s);
    woke = r.has_value();
  });
  // Sleep counts its 90 s from the moment its timer is made, so advancing earlier would leave it
  // due too late and the final wait would hang.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(89s);
  // Gives a sleeper woken too early the real time to set the flag.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  sleeper.Wait();
  EXPECT_TRUE(woke.load());
}

TEST(Ticker, TicksEveryPeriodAndCoalesces) {
  FakeClock clock;
  Ticker ticker(clock, 15s);
  // Three periods pass with nobody waiting: one tick is pending, not three.
  clock.Advance(45s);
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // An ended context makes Wait fail at once instead of blocking for a tick that is not there.
  auto r = ticker.Wait(ctx);
  ASSERT_FALSE(r) << "no second tick was pending";
  EXPECT_TRUE(Is(r.error(), ErrCanceled));

  clock.Advance(15s);
  EXPECT_TRUE(ticker.Wait(Context::Background()));
}

TEST(Ticker, ResetAndStop) {
  FakeClock clock;
  Ticker ticker(clock, 10s);
  clock.Advance(9s);
  // Moves the next tick from 10 s to 19 s, so nothing is pending at 18 s.
  ticker.Reset(10s);
  clock.Advance(9s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ticker.Wait(ctx)) << "reset restarts the period";
  clock.Advance(1s);
  EXPECT_TRUE(ticker.Wait(Context::Background()));
  ticker.Stop();
  clock.Advance(60s);
  EXPECT_FALSE(ticker.Wait(ctx));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Signal, HoldsOneNoticeAndNeverBlocksNotify) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());

  Task waiter = StartTask("waiter", [&] { EXPECT_TRUE(s.Wait(Context::Background())); });
  // Lets the waiter block first, though the test holds in either order because an early notice
  // stays pending.
  std::this_thread::sleep_for(10ms);
  s.Notify();
  waiter.Wait();
}

TEST(Signal, WaitEndsWithContext) {
  Signal s;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = s.Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace tarn::base
