#include "internal/backup/flusher.h"

namespace tarn::backup {
namespace {

// Files in one batch: enough that flushes are rare, few enough that a batch's names stay
// small in memory and a long run's chunks are put in place as it goes.
constexpr size_t kBatch = 8192;

}  // namespace

Flusher::Flusher(std::string root) : root_(std::move(root)) {}

Flusher::~Flusher() { (void)Drain(); }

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
    waiting_.push_back(std::move(file));
    if (waiting_.size() < kBatch) return;
    batch.swap(waiting_);
    ++settling_;
  }
  Settle(std::move(batch));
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
  if (first_err_) return base::Fail(*first_err_);
  return {};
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
  if (err && !first_err_) first_err_ = std::move(err);
  --settling_;
  settled_.notify_all();
}

}  // namespace tarn::backup
