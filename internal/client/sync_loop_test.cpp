#include "internal/client/sync_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

// Syncs that count themselves and can be held inside until the test lets them go.
class Syncs {
 public:
  bool Run() {
    std::unique_lock lock(mu_);
    const int me = ++count_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= me; });
    return keep_going_;
  }
  bool AwaitCount(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  void Release(int n = 1) {
    std::lock_guard lock(mu_);
    released_ += n;
    changed_.notify_all();
  }
  void StopAfterThis() {
    std::lock_guard lock(mu_);
    keep_going_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
  int released_ = 0;
  bool keep_going_ = true;
};

TEST(SyncLoop, SyncsAtOnceThenOnEachTickAndTicksDuringASyncCollapse) {
  base::FakeClock clock;
  auto wake = std::make_shared<base::Signal>();
  Syncs syncs;
  auto loop = SyncLoop::Start(base::Context::Background(), clock, 10s, wake,
                              [&](const base::Context&) { return syncs.Run(); });
  ASSERT_TRUE(syncs.AwaitCount(1));  // at once, before any tick
  syncs.Release();
  ASSERT_TRUE(clock.AwaitPending(1));  // the ticker starts after the first sync
  clock.Advance(10s);
  ASSERT_TRUE(syncs.AwaitCount(2));
  clock.Advance(30s);  // three ticks while the second sync runs...
  syncs.Release();
  ASSERT_TRUE(syncs.AwaitCount(3));  // ...make one more sync
  EXPECT_FALSE(wake->TryTake());
  syncs.Release();
  clock.Advance(9s);
  EXPECT_EQ(syncs.Count(), 3);
  loop->Stop();
  EXPECT_EQ(clock.Pending(), 0u);  // the ticker is gone with the loop
}

TEST(SyncLoop, AWakeGivenBeforeTheLoopStartsMakesItSyncTwice) {
  base::FakeClock clock;
  auto wake = std::make_shared<base::Signal>();
  wake->Notify();
  Syncs syncs;
  auto loop = SyncLoop::Start(base::Context::Background(), clock, 1h, wake,
                              [&](const base::Context&) { return syncs.Run(); });
  syncs.Release(2);
  EXPECT_TRUE(syncs.AwaitCount(2));
  loop->Stop();
}

TEST(SyncLoop, ASyncThatAsksToEndEndsTheLoopAndStopFromInsideDoesNotWait) {
  base::FakeClock clock;
  auto wake = std::make_shared<base::Signal>();
  Syncs syncs;
  std::atomic<SyncLoop*> self = nullptr;
  auto loop = SyncLoop::Start(base::Context::Background(), clock, 1h, wake,
                              [&](const base::Context&) {
                                const bool go_on = syncs.Run();
                                if (!go_on) self.load()->Stop();  // from the loop's own task
                                return go_on;
                              });
  self = loop.get();
  syncs.Release();
  ASSERT_TRUE(syncs.AwaitCount(1));
  syncs.StopAfterThis();
  wake->Notify();
  syncs.Release();
  ASSERT_TRUE(syncs.AwaitCount(2));
  loop->Stop();  // returns once the loop has ended
  wake->Notify();
  EXPECT_EQ(syncs.Count(), 2);
}

// Cutting a sync short ends that sync alone: it sees its context end, and the loop goes on.
TEST(SyncLoop, ASyncCutShortEndsAloneAndTheLoopGoesOn) {
  base::FakeClock clock;
  auto wake = std::make_shared<base::Signal>();
  std::atomic<int> syncs{0}, cut{0};
  auto loop = SyncLoop::Start(base::Context::Background(), clock, 1h, wake,
                              [&](const base::Context& ctx) {
                                if (++syncs == 1) {
                                  ctx.Wait();  // as on a connection that never answers
                                  if (base::Is(*ctx.Err(), base::ErrCanceled)) ++cut;
                                }
                                return true;
                              });
  for (int i = 0; i < 500 && syncs.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(syncs.load(), 1);
  loop->CutShort();
  wake->Notify();
  for (int i = 0; i < 500 && syncs.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(syncs.load(), 2);
  EXPECT_EQ(cut.load(), 1);
  loop->CutShort();  // between syncs: nothing to cut
  loop->Stop();
}

}  // namespace
}  // namespace tarn::client
