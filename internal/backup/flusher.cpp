#include "internal/backup/flusher.h"

#include <system_error>

namespace tarn::backup {
namespace {

// Files in one batch: enough that flushes are rare, few enough that a batch's names stay
// small in memory and a long run's chunks are put in place as it goes.
constexpr size_t kBatch = 8192;

}  // namespace

Flusher::Flusher(std::string root, std::optional<base::Duration> idle) : root_(std::move(root)) {
  if (!idle) return;
  try {
    idle_task_ = base::StartTask("backup settle", [this, d = *idle] { SettleWhenIdle(d); });
  } catch (const std::system_error&) {
    // No task to spare: what waits is settled by the next commit or batch instead.
  }
}

Flusher::~Flusher() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  if (idle_task_) idle_task_.Wait();
  (void)Drain();
}

// Looks once each idle span, as the pack writer's task does: files to which nothing was added
// since the last look are settled, a span to two spans after the last one came.
void Flusher::SettleWhenIdle(base::Duration idle) {
  std::unique_lock lock(mu_);
  while (!closing_) {
    const uint64_t seen = added_;
    changed_.wait_for(lock, idle, [&] { return closing_; });
    if (closing_ || added_ != seen || waiting_.empty()) continue;
    std::vector<UnflushedFile> batch;
    batch.swap(waiting_);
    ++settling_;
    lock.unlock();
    Settle(std::move(batch));
    lock.lock();
  }
}

void Flusher::Add(UnflushedFile file) {
  if (file.fd.Close() != 0) {
    auto err = base::ErrnoError("close " + file.tmp);
    (void)RemoveFile(file.tmp);
    std::lock_guard lock(mu_);
    if (!first_err_) first_err_ = std::move(err);
    return;
  }
  std::vector<UnflushedFile> batch;
  {
    std::lock_guard lock(mu_);
    held_.insert(file.tmp);
    waiting_.push_back(std::move(file));
    ++added_;  // seen by the idle task when it next looks: no wake-up for each file
    if (waiting_.size() < kBatch) return;
    batch.swap(waiting_);
    ++settling_;
  }
  Settle(std::move(batch));
}

bool Flusher::Holds(const std::string& tmp) {
  std::lock_guard lock(mu_);
  return held_.contains(tmp);
}

base::Result<void> Flusher::Drain() {
  std::vector<UnflushedFile> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(waiting_);
    ++settling_;
  }
  Settle(std::move(batch));
  std::unique_lock lock(mu_);
  settled_.wait(lock, [&] { return settling_ == 0; });
  if (!first_err_) return {};
  base::Error err = std::move(*first_err_);
  first_err_.reset();
  return base::Fail(std::move(err));
}

// One flush of the file system makes every file of the batch durable; only then do they take
// their names. A failed flush leaves none of them.
void Flusher::Settle(std::vector<UnflushedFile> batch) {
  std::optional<base::Error> err;
  if (!batch.empty()) {
    if (auto synced = SyncFileSystem(root_); !synced) {
      err = synced.error();
      for (const auto& file : batch) (void)RemoveFile(file.tmp);
    } else {
      for (auto& file : batch) {
        if (auto placed = PlaceFile(file); !placed && !err) err = placed.error();
      }
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& file : batch) held_.erase(file.tmp);
  if (err && !first_err_) first_err_ = std::move(err);
  --settling_;
  settled_.notify_all();
}

}  // namespace tarn::backup
