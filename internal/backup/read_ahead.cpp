/*
 * Want queues files and a single task takes them in order, calling AskAhead for each; its answers
 * feed the count that FindsCached reads.
 */
#include "internal/backup/read_ahead.h"

#include <system_error>
#include <utility>

#include "internal/backup/files.h"

namespace tarn::backup {

ReadAhead::ReadAhead() {
  try {
    task_ = base::StartTask("backup read ahead", [this] { Run(); });
  } catch (const std::system_error&) {
    closing_ = true;  // Want drops everything: the reader reads as it would without
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    queue_.clear();
  }
  wanted_.notify_all();
  // No task exists when starting it failed; otherwise the queue and mutex must outlive Run.
  if (task_) task_.Wait();
}

void ReadAhead::Want(std::string path, uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    queue_.push_back({std::move(path), bytes});
  }
  wanted_.notify_one();
}

void ReadAhead::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wanted_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (closing_) return;
    Wanted next = std::move(queue_.front());
    queue_.pop_front();
    // Released so that Want never waits behind a file being opened.
    lock.unlock();
    if (AskAhead(next.path, next.bytes)) {
      cached_run_.store(0, std::memory_order_relaxed);
    } else {
      // A missing file counts here too: 256 such answers in a row make FindsCached true.
      cached_run_.fetch_add(1, std::memory_order_relaxed);
    }
    lock.lock();
  }
}

}  // namespace tarn::backup
