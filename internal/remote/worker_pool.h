// A few threads kept for work that splits into independent jobs, such as the pieces of a
// large frame: Run hands the jobs out to the pool's threads and to its caller and returns
// when all of them are done. The threads wait, costing nothing, between runs.
//
// Thread-safety: one Run at a time (the owner's task). The job function runs on the caller
// and on the pool's threads at once; each job runs exactly once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "internal/base/task.h"

namespace tarn::remote {

// The processors that this process may run on (at least 1).
int UsableCPUs();

class WorkerPool {
 public:
  // `threads` counts the caller: 1 (or less) starts no thread and runs every job on the
  // caller.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int Threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls fn(job, slot) for every job below `jobs`. `slot` is 0 on the caller and 1 to
  // Threads() - 1 on the pool's threads, so that each thread can keep state of its own.
  template <class Fn>
  void Run(size_t jobs, Fn&& fn) {
    RunJobs(jobs, [](const void* f, size_t job, int slot) {
      (*static_cast<const std::remove_reference_t<Fn>*>(f))(job, slot);
    }, &fn);
  }

 private:
  using Call = void (*)(const void* fn, size_t job, int slot);

  void RunJobs(size_t jobs, Call call, const void* fn);
  void TakeJobs(int slot);
  void Work(int slot);

  std::vector<base::Task> workers_;
  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable finished_;
  // Guarded by mu_.
  uint64_t run_ = 0;    // counts the runs; a new value starts the workers
  int busy_ = 0;        // workers that have not yet finished the current run
  bool stop_ = false;
  // Set before a run starts, read by the workers of that run.
  Call call_ = nullptr;
  const void* fn_ = nullptr;
  size_t jobs_ = 0;
  std::atomic<size_t> next_{0};  // the next job to hand out
};

}  // namespace tarn::remote
