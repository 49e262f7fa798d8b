// Waiting on a condition variable until a predicate holds or a context ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"

namespace tarn::base {

// Waits, with `lock` held on entry and exit, until done() or the context ends; true when
// done() holds. False only when the context has ended (and done() does not hold): the lock is
// given up while the context's wake-up is registered and removed, so where another thread
// undoes done() in that moment the wait goes on.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               const Context& ctx, Pred done) {
  std::mutex* mu = lock.mutex();
  for (;;) {
    if (done()) return true;
    if (ctx.Done()) return false;
    lock.unlock();
    const uint64_t id = ctx.OnDone([mu, &cv] {
      std::lock_guard wake(*mu);
      cv.notify_all();
    });
    lock.lock();
    while (!done() && !ctx.Done()) cv.wait(lock);
    lock.unlock();
    ctx.RemoveOnDone(id);
    lock.lock();
  }
}

}  // namespace tarn::base
