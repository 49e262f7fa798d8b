/*
 * Checks how ends travel through a tree of contexts, how deadlines are chosen and timed, and how
 * blocked calls return when their context ends. Deadline tests advance a fake clock, so they are
 * exact and need no waiting. Tests of blocked reads and sleeps use real time, with short pauses to
 * let a thread block and generous upper bounds on how long it takes to return.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/cancel_later_test.h"
#include "internal/base/fdwait.h"
#include "internal/base/task.h"

namespace tarn::base {
namespace {

using namespace std::chrono_literals;

// Cancelling the middle of a chain of three shows both directions at once: the grandchild ends
// with the same reason, the parent goes on.
TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));

  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  // A negative timeout ends the context before it is returned, so no clock has to move.
  auto [parent, cancel] = WithTimeout(Context::Background(), -1s);
  ASSERT_TRUE(parent.Done());
  auto [child, cancel_child] = WithCancel(parent);
  ASSERT_TRUE(child.Done());
  // The child takes over the parent's reason, not ErrCanceled, although it was made by WithCancel.
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, clock);
  CancelOnExit done(cancel);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 10s);
  clock.Advance(9s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  FakeClock clock;
  auto [outer, c1] = WithTimeout(Context::Background(), 5s, clock);
  auto [inner, c2] = WithTimeout(outer, 60s, clock);
  // The shown deadline is the parent's too: 5 s, not the 60 s asked for.
  EXPECT_EQ(*inner.Deadline(), clock.Now() + 5s);
  clock.Advance(5s);
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(Is(*inner.Err(), ErrDeadlineExceeded));
}

// Which of a parent and a child ends first is decided on the monotonic clock: a wall clock
// set between their makings must not let a child outlive its own timeout, nor cut it short.
TEST(Context, TheWallClockSetBetweenParentAndChildChangesNoTimeout) {
  const struct {
    Duration wall;
    Duration child_timeout;
    Duration ends_after;
  } cases[] = {
      {1h, 5s, 5s},     // the child's earlier end keeps its own timer
      {-1h, 60s, 10s},  // the parent's earlier end still ends the child
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wall / 1min);
    // In both cases the wall deadlines order the two contexts wrongly. With the wall an hour
    // ahead, the 5 s child seems to end after its 10 s parent, yet must end at 5 s; with it an
    // hour back, the 60 s child seems to end first, yet must end with the parent at 10 s. Each end
    // is checked one second before and exactly on time.
    FakeClock clock;
    auto [outer, c1] = WithTimeout(Context::Background(), 10s, clock);
    CancelOnExit end_outer(c1);
    clock.SetWall(c.wall);
    auto [inner, c2] = WithTimeout(outer, c.child_timeout, clock);
    CancelOnExit end_inner(c2);
    clock.Advance(c.ends_after - 1s);
    EXPECT_FALSE(inner.Done());
    clock.Advance(1s);
    EXPECT_TRUE(inner.Done());
  }
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, removed = 0;
  ctx.OnDone([&] { ++ran; });
  const uint64_t id = ctx.OnDone([&] { ++removed; });
  ctx.RemoveOnDone(id);
  cancel();
  // The second cancel finds the context ended and must not run the callback again.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "a callback added after the end runs at once";
}

TEST(Context, BlockedSocketReadEndsWhenContextEnds) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> got;
  Task reader = StartTask("reader", [&, c = ctx] {
    std::byte buf[16];
    auto r = ReadFd(c, fds[0], buf);
    if (!r) got = r.error();
  });
  // Gives the reader time to block, so that the cancel below interrupts a waiting read and not one
  // about to start.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reader.Done()) << "the read should be blocked";
  const auto start = std::chrono::steady_clock::now();
  cancel();
  reader.Wait();
  // Nothing is ever written to the socket, so only the cancel can end the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(Is(*got, ErrCanceled));
  close(fds[0]);
  close(fds[1]);
}

TEST(Context, ReadTimesOutAndReadsData) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::byte buf[16];
  auto r = ReadFd(Context::Background(), fds[0], buf, 20ms);
  ASSERT_FALSE(r);
  // The 20 ms limit belongs to this one read, so it reports ErrTimeout; the context itself never
  // ends. The same descriptor can be read again afterwards.
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  ASSERT_EQ(write(fds[1], "hi", 2), 2);
  auto n = ReadFd(Context::Background(), fds[0], buf, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  close(fds[0]);
  close(fds[1]);
}

TEST(Context, RealSleepEndsWhenContextEnds) {
  CancelledLater later = CancelLater(30ms);
  const auto start = std::chrono::steady_clock::now();
  // The sleep would last an hour, so returning within seconds shows that the cancel woke it.
  auto r = RealClock().Sleep(later.ctx, 1h);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  later.canceller.Wait();
}

TEST(Context, ManyThreadsCancelConcurrently) {
  // Each child registers with its parent and forgets it on cancel; done from many threads at
  // once this must neither lose an end nor deadlock.
  auto [root, cancel_root] = WithCancel(Context::Background());
  // Atomic because each callback runs in the worker that cancels, and eight workers count at once.
  std::atomic<int> ended{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(StartTask("worker", [&, root = root] {
      for (int j = 0; j < 200; ++j) {
        auto [c, cancel] = WithCancel(root);
        c.OnDone([&] { ended++; });
        cancel();
      }
    }));
  }
  for (auto& t : tasks) t.Wait();
  // Each cancel runs its callback before it returns, so once the workers are joined the count is
  // exactly 8 * 200 = 1600.
  EXPECT_EQ(ended.load(), 8 * 200);
  cancel_root();
}

}  // namespace
}  // namespace tarn::base
