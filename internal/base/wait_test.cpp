#include "internal/base/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarn::base {
namespace {

using namespace std::chrono_literals;

// Another thread may undo what was waited for while the wait re-takes its lock on the way
// out (a second consumer takes the item): the wait goes on rather than report an ended
// context that has not ended.
TEST(WaitUntil, WhatIsUndoneBeforeTheWaitReturnsIsWaitedForAgain) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // Seen as: not yet, there (inside the wait), gone again (on the way out), then there.
  int calls = 0;
  auto done = [&] { return ++calls == 2 || calls >= 4; };
  EXPECT_TRUE(WaitUntil(lock, cv, Context::Background(), done));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(WaitUntil, AnEndedContextEndsTheWait) {
  std::mutex mu;
  std::condition_variable cv;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::unique_lock lock(mu);
  EXPECT_FALSE(WaitUntil(lock, cv, ctx, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(ctx.Err().has_value());
  lock.unlock();
  ender.join();
}

}  // namespace
}  // namespace tarn::base
