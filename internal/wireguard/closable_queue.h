// A first-in, first-out queue between threads that Close ends. Pop waits for an item; once
// the queue is closed it hands out what is left (unless Close discarded it), then nothing.
// Urgent items go ahead of the ordinary ones, first in first out among themselves; a limit
// on waiting items counts the ordinary ones only. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/wait.h"

namespace tarn::wireguard {

template <class T>
class ClosableQueue {
 public:
  // Adds an item at the back: false, and the item dropped, once closed or while `limit`
  // ordinary items wait. Without `wake` no waiter is woken for it: a taker already awake
  // gets it, or whoever the next woken push wakes.
  bool Push(T item, size_t limit = std::numeric_limits<size_t>::max(), bool wake = true) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() - urgent_ >= limit) return false;
      items_.push_back(std::move(item));
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Adds an item behind the urgent ones and ahead of the rest; false once closed.
  bool PushUrgent(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.insert(items_.begin() + std::ptrdiff_t(urgent_), std::move(item));
      ++urgent_;
    }
    cv_.notify_one();
    return true;
  }

  // Takes the next item, waiting for one; false once the queue is closed and empty.
  bool Pop(T& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(out);
  }

  // As Pop, and false as soon as the context ends.
  bool Pop(T& out, const base::Context& ctx) {
    std::unique_lock lock(mu_);
    base::WaitUntil(lock, cv_, ctx, [&] { return closed_ || !items_.empty(); });
    if (ctx.Done()) return false;
    return TakeLocked(out);
  }

  // How many ordinary items wait.
  size_t Backlog() {
    std::lock_guard lock(mu_);
    return items_.size() - urgent_;
  }

  // Refuses new items and wakes every waiter; with `discard`, the waiting items are dropped.
  void Close(bool discard = false) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (discard) {
        items_.clear();
        urgent_ = 0;
      }
    }
    cv_.notify_all();
  }

 private:
  bool TakeLocked(T& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    if (urgent_ > 0) --urgent_;
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  // The first urgent_ items are the urgent ones.
  size_t urgent_ = 0;
  bool closed_ = false;
};

}  // namespace tarn::wireguard
