#include "internal/backup/pack_writer.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace tarn::backup {
namespace {

// A pack is sealed at this size or this many chunks: a few dozen packs for a few hundred
// thousand small files, each flushed in one go, with an index that stays small to read.
constexpr uint64_t kPackTarget = 16 << 20;
constexpr size_t kPackChunks = 16384;
// Full packs waiting for the sealer beyond which a writer waits too. Their bytes are in their
// files already: the queue holds no memory, only data not yet flushed.
constexpr size_t kQueuedPacks = 4;

}  // namespace

struct PackWriter::Sealing {
  PackBuilder builder;
};

size_t PackWriter::IDHash::operator()(const RawID& id) const {
  size_t h;
  std::memcpy(&h, id.data(), sizeof h);  // ids are hashes already
  return h;
}

PackWriter::PackWriter(std::shared_ptr<PackIndex> index, std::optional<base::Duration> idle)
    : index_(std::move(index)) {
  if (!idle) return;
  try {
    idle_task_ = base::StartTask("backup packs", [this, d = *idle] { SettleWhenIdle(d); });
  } catch (const std::system_error&) {
    // No task to spare: the open pack is sealed by the next commit or when it is full.
  }
}

PackWriter::~PackWriter() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  if (idle_task_) idle_task_.Wait();
  (void)Drain();
  if (sealer_) sealer_.Wait();  // it ends once the queue is empty and the writer closing
}

// Looks once each idle span: a pack to which nothing came since the last look is sealed, a
// span to two spans after its last chunk.
void PackWriter::SettleWhenIdle(base::Duration idle) {
  std::unique_lock lock(mu_);
  while (!closing_) {
    const uint64_t seen = added_;
    changed_.wait_for(lock, idle, [&] { return closing_; });
    if (closing_ || added_ != seen || !open_) continue;
    auto pack = TakeOpen();
    lock.unlock();
    Seal(std::move(pack));
    lock.lock();
  }
}

base::Result<void> PackWriter::Add(const std::string& dir, const RawID& id, base::ByteView blob) {
  std::shared_ptr<Sealing> full;
  {
    std::lock_guard lock(mu_);
    if (held_.contains(id)) return {};
    if (!open_) {
      auto made = PackBuilder::Create(dir);
      if (!made) return base::Fail(made.error());
      open_.emplace(std::move(*made));
    }
    if (auto r = open_->Append(id, blob); !r) {
      // The pack goes with what it held: the commit finds those chunks missing and the run
      // stores them again.
      for (const auto& e : open_->Entries()) held_.erase(e.id);
      open_.reset();
      if (!first_err_) first_err_ = r.error();
      changed_.notify_all();
      return r;
    }
    held_.insert(id);
    ++added_;  // seen by the idle task when it next looks: no wake-up for each chunk
    if (open_->Size() >= kPackTarget || open_->Entries().size() >= kPackChunks) {
      full = TakeOpen();
    }
  }
  if (full) SealBehind(std::move(full));
  return {};
}

void PackWriter::SealBehind(std::shared_ptr<Sealing> pack) {
  std::unique_lock lock(mu_);
  if (!sealer_) {
    try {
      sealer_ = base::StartTask("backup seal", [this] { SealQueued(); });
    } catch (const std::system_error&) {
      lock.unlock();
      Seal(std::move(pack));
      return;
    }
  }
  queued_.push_back(std::move(pack));
  changed_.notify_all();
  changed_.wait(lock, [&] { return queued_.size() <= kQueuedPacks; });
}

void PackWriter::SealQueued() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
    if (queued_.empty()) return;
    auto pack = std::move(queued_.front());
    queued_.pop_front();
    changed_.notify_all();  // a writer waiting for room
    lock.unlock();
    Seal(std::move(pack));
    lock.lock();
  }
}

std::shared_ptr<PackWriter::Sealing> PackWriter::TakeOpen() {
  if (!open_) return nullptr;
  auto pack = std::make_shared<Sealing>(Sealing{std::move(*open_)});
  open_.reset();
  sealing_.push_back(pack);
  return pack;
}

void PackWriter::Seal(std::shared_ptr<Sealing> pack) {
  auto sealed = pack->builder.Seal();
  // In the index before it is let go: a chunk is always held or found.
  if (sealed) {
    index_->Add(pack->builder.Name(), pack->builder.Entries(), pack->builder.FileSize());
  }
  std::lock_guard lock(mu_);
  Release(*pack);
  if (!sealed && !first_err_) first_err_ = sealed.error();
  changed_.notify_all();
}

void PackWriter::Release(const Sealing& pack) {
  for (const auto& e : pack.builder.Entries()) held_.erase(e.id);
  std::erase_if(sealing_, [&](const auto& s) { return s.get() == &pack; });
}

bool PackWriter::Holds(const RawID& id) {
  std::lock_guard lock(mu_);
  return held_.contains(id);
}

bool PackWriter::HoldsFile(std::string_view name) {
  std::lock_guard lock(mu_);
  if (open_ && open_->TmpName() == name) return true;
  return std::any_of(sealing_.begin(), sealing_.end(),
                     [&](const auto& s) { return s->builder.TmpName() == name; });
}

void PackWriter::Settle(const RawID& id) {
  std::unique_lock lock(mu_);
  if (open_ && held_.contains(id) &&
      std::any_of(open_->Entries().begin(), open_->Entries().end(),
                  [&](const PackEntry& e) { return e.id == id; })) {
    auto pack = TakeOpen();
    lock.unlock();
    Seal(std::move(pack));
    lock.lock();
  }
  changed_.wait(lock, [&] { return !held_.contains(id); });
}

base::Result<void> PackWriter::Drain() {
  std::unique_lock lock(mu_);
  if (auto pack = TakeOpen()) {
    lock.unlock();
    Seal(std::move(pack));
    lock.lock();
  }
  changed_.wait(lock, [&] { return sealing_.empty(); });
  if (!first_err_) return {};
  base::Error err = std::move(*first_err_);
  first_err_.reset();
  return base::Fail(std::move(err));
}

}  // namespace tarn::backup
