#include "internal/backup/flusher.h"

namespace tarn::backup {
namespace {

// Flushes that wait for the disk side by side: a file system commits the flushes that wait
// together at once, so many small files cost about as many commits as there are flushers.
constexpr size_t kTasks = 32;
// Files written but not yet flushed: each holds a descriptor.
constexpr size_t kMaxWaiting = 256;

}  // namespace

Flusher::Flusher() {
  for (size_t i = 0; i < kTasks; ++i)
    tasks_.push_back(base::StartTask("backup flush", [this] { Work(); }));
}

Flusher::~Flusher() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  for (auto& t : tasks_) t.Wait();
}

void Flusher::Add(UnflushedFile file) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return waiting_.size() < kMaxWaiting; });
  waiting_.push_back(std::move(file));
  changed_.notify_all();
}

base::Result<void> Flusher::Drain() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return waiting_.empty() && busy_ == 0; });
  if (first_err_) return base::Fail(*first_err_);
  return {};
}

void Flusher::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return !waiting_.empty() || closing_; });
    if (waiting_.empty()) return;  // closing, with nothing left to flush
    UnflushedFile file = std::move(waiting_.front());
    waiting_.pop_front();
    ++busy_;
    changed_.notify_all();
    lock.unlock();
    auto done = FinishFile(std::move(file));
    lock.lock();
    --busy_;
    if (!done && !first_err_) first_err_ = done.error();
    changed_.notify_all();
  }
}

}  // namespace tarn::backup
