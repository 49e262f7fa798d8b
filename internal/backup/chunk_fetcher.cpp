/*
 * Tasks claim indexes into the id list under one mutex, fetch and open the chunk unlocked, and put
 * the result into ready_ under its index, from where Next takes them in order. A failed chunk is
 * stored like a good one and so surfaces at its own turn. One condition variable wakes both the
 * tasks and Next.
 */
#include "internal/backup/chunk_fetcher.h"

#include <algorithm>

namespace tarn::backup {

ChunkFetcher::ChunkFetcher(const base::Context& ctx, Store& store, const Cipher& cipher,
                           std::vector<std::string> ids, int workers)
    : ctx_(ctx),
      store_(store),
      cipher_(cipher),
      ids_(std::move(ids)),
      window_(static_cast<size_t>(std::max(workers, 1)) + 1) {
  wake_hook_ = ctx_.OnDone([this] {
    // Without the lock the wake-up could fall between a waiter's test and its sleep and be lost.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  const size_t tasks = std::min(static_cast<size_t>(std::max(workers, 1)), ids_.size());
  for (size_t i = 0; i < tasks; ++i) {
    workers_.push_back(base::StartTask("restore fetch", [this] { Work(); }));
  }
}

ChunkFetcher::~ChunkFetcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Fetches under way run to their end, still using the members.
  for (auto& w : workers_) w.Wait();
  ctx_.RemoveOnDone(wake_hook_);
}

base::Result<base::Bytes> ChunkFetcher::Fetch(const std::string& id) {
  auto blob = store_.GetChunk(ctx_, id);
  if (!blob) return base::Fail(base::Errorf("fetch chunk: {}", blob.error()));
  auto plain = cipher_.Open(*blob, id);
  if (!plain) return base::Fail(plain.error());
  if (cipher_.ID(*plain) != id) {
    return base::Fail(base::Error("chunk content does not match its name"));
  }
  return plain;
}

void ChunkFetcher::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    // With 4 workers window_ is 5: while next_out_ is 10, indexes up to 14 may be claimed.
    changed_.wait(lock, [&] {
      return stopping_ || ctx_.Done() || next_fetch_ >= ids_.size() ||
             next_fetch_ < next_out_ + window_;
    });
    if (stopping_ || ctx_.Done() || next_fetch_ >= ids_.size()) return;
    const size_t i = next_fetch_++;
    lock.unlock();
    auto result = Fetch(ids_[i]);
    lock.lock();
    ready_.emplace(i, std::move(result));
    changed_.notify_all();
  }
}

base::Result<base::Bytes> ChunkFetcher::Next() {
  std::unique_lock lock(mu_);
  // Call Next at most once per id: past the last, only the context's end stops this wait.
  changed_.wait(lock, [&] { return ready_.contains(next_out_) || ctx_.Done(); });
  if (auto err = ctx_.Err()) return base::Fail(*err);
  auto node = ready_.extract(next_out_++);
  changed_.notify_all();
  return std::move(node.mapped());
}

}  // namespace tarn::backup
