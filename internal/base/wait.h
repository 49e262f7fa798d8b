// Waiting on a condition variable until a predicate holds or a context ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"

namespace tarn::base {

// Waits, with `lock` held on entry and exit, until done() or the context ends; true when
// done() holds. The lock is given up while the context's wake-up is registered and removed,
// so callers must re-check their state afterwards as after any wait.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               const Context& ctx, Pred done) {
  if (done()) return true;
  if (ctx.Done()) return false;
  std::mutex* mu = lock.mutex();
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
  return done();
}

}  // namespace tarn::base
