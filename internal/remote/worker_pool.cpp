#include "internal/remote/worker_pool.h"

namespace tarn::remote {

WorkerPool::WorkerPool(int threads) {
  for (int slot = 1; slot < threads; ++slot) {
    workers_.push_back(base::StartTask("remote desktop worker", [this, slot] { Work(slot); }));
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (const base::Task& t : workers_) t.Wait();
}

void WorkerPool::RunJobs(size_t jobs, Call call, const void* fn) {
  if (workers_.empty() || jobs < 2) {
    for (size_t job = 0; job < jobs; ++job) call(fn, job, 0);
    return;
  }
  {
    std::lock_guard lock(mu_);
    call_ = call;
    fn_ = fn;
    jobs_ = jobs;
    next_.store(0, std::memory_order_relaxed);
    busy_ = static_cast<int>(workers_.size());
    ++run_;
  }
  start_.notify_all();
  TakeJobs(0);
  // Every worker checks in, even one that woke too late to find a job: none may still be
  // looking at this run when the next one is set up.
  std::unique_lock lock(mu_);
  finished_.wait(lock, [&] { return busy_ == 0; });
}

void WorkerPool::TakeJobs(int slot) {
  for (size_t job; (job = next_.fetch_add(1, std::memory_order_relaxed)) < jobs_;) {
    call_(fn_, job, slot);
  }
}

void WorkerPool::Work(int slot) {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    start_.wait(lock, [&] { return stop_ || run_ != seen; });
    if (stop_) return;
    seen = run_;
    lock.unlock();
    TakeJobs(slot);
    lock.lock();
    if (--busy_ == 0) finished_.notify_one();
  }
}

}  // namespace tarn::remote
