/*
 * Until Stop, callers on other threads queue a task and block on its future while one loop runs
 * the tasks in order, outside the lock.
 */
#include "internal/remote/desk_thread.h"

#include <future>

namespace tarn::remote {

DeskThread::DeskThread() {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  task_ = base::StartTask("remote desktop desk thread", [this, &started] {
    started.set_value(std::this_thread::get_id());
    Loop();
  });
  id_ = id.get();
}

void DeskThread::Do(const std::function<void()>& f) {
  // Queued from the desk thread itself, f would wait for itself forever.
  if (std::this_thread::get_id() == id_) return f();
  std::packaged_task<void()> call(f);
  auto done = call.get_future();
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      call();
      return;
    }
    // Capturing the local by reference works because done.get() keeps this frame alive until the
    // task has run.
    calls_.emplace_back([&call] { call(); });
  }
  cv_.notify_one();
  done.get();
}

void DeskThread::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (task_) task_.Wait();
}

void DeskThread::Loop() {
  for (;;) {
    std::function<void()> call;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
      // Empty here means stopping; calls already queued run first.
      if (calls_.empty()) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    call();
  }
}

}  // namespace tarn::remote
