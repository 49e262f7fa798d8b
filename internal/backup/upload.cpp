#include "internal/backup/upload.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/backup/detector.h"
#include "internal/backup/files.h"
#include "internal/backup/format.h"
#include "internal/backup/hash.h"
#include "internal/backup/snapshot.h"

namespace tarn::backup {
namespace {

// Chunks that the store said it held which a run fetches back at once: a store that claims
// what it lacks is caught before a snapshot relies on it, and a damaged copy is stored again.
constexpr size_t kCheckedPresent = 4;
// Chunks that the run stored which it fetches back after its commit: a store that takes
// chunks without keeping them is caught.
constexpr size_t kStoredSample = 4;

constexpr size_t kLookMinimum = 1024;
constexpr size_t kLookWindow = 65536;
// Files are read in pieces of this size while a chunk's end is sought.
constexpr size_t kPiece = 256 << 10;
// A chunk stands behind the blob's header and flag byte; past the largest chunk there is room
// for the piece read beyond a cut, and past that for the tag.
constexpr size_t kContentRoom = format::kMaxChunk + kPiece;
constexpr size_t kBufferSize = format::kBlobHeaderSize + 1 + kContentRoom + format::kTagSize;
// A chunk up to this size (a small file, mostly) moves into a buffer of its own size, so the
// large buffer serves the next file at once and many small chunks may wait without holding
// large buffers.
constexpr size_t kSmallChunk = 64 << 10;
// Small chunks queued or at work at once.
constexpr size_t kSmallHeld = 1024;
// Chunks that one task names, asks about and stores together, and their most bytes. Small
// chunks wait in the queue until a batch is full: a store answers a question about 64 chunks
// nearly as fast as one about a single chunk, and a task woken for each chunk costs more than
// the chunk's own work.
constexpr size_t kBatchJobs = 64;
constexpr size_t kBatchBytes = 1 << 20;
// How long small chunks wait for their batch to fill when the reading goes slowly.
constexpr auto kBatchLinger = std::chrono::milliseconds(100);
// Tasks for small chunks: a store on another node answers each request after a round trip
// (and a folder store after its disk), so this many store side by side whatever the workers.
constexpr size_t kSmallTasks = 32;

uint8_t* ContentOf(RawBuffer& buffer) { return buffer.data() + format::kBlobHeaderSize + 1; }

}  // namespace

uint8_t LookOf(base::ByteView first_chunk) {
  if (first_chunk.size() < kLookMinimum) return kLookUnjudged;
  return Scrambled(first_chunk.first(std::min(first_chunk.size(), kLookWindow))) ? kLookScrambled
                                                                                 : kLookPlain;
}

Uploader::Uploader(const base::Context& ctx, Store& store, const Cipher& cipher, int workers)
    : store_(store),
      cipher_(cipher),
      ctx_(base::WithCancel(ctx)),
      capacity_(2 * static_cast<size_t>(std::max(workers, 1))),
      pick_(std::random_device{}()) {
  wake_hook_ = ctx_.first.OnDone([this] {
    std::lock_guard lock(mu_);
    room_.notify_all();
    large_ready_.notify_all();
    small_ready_.notify_all();
  });
  for (size_t i = 0; i < capacity_ / 2 + kSmallTasks; ++i) {
    const bool large = i < capacity_ / 2;
    workers_.push_back(base::StartTask("backup upload", [this, large] { Work(large); }));
  }
}

Uploader::~Uploader() {
  Stop();
  ctx_.first.RemoveOnDone(wake_hook_);
}

base::Result<FileChunks> Uploader::File(const std::string& path,
                                        const std::function<void(size_t)>& on_chunk) {
  auto file = ReadOnlyFile::Open(path);
  if (!file) return base::Fail(file.error());
  FileChunks out{.ids = {.first = ids_.size()}};
  out.mod_time =
      std::chrono::duration_cast<std::chrono::nanoseconds>(file->Info().mod_time.time_since_epoch())
          .count();
  // The file is read straight into the buffers the chunks are sealed in; only the few bytes
  // read past a cut are copied, into the next chunk's buffer.
  Buffer buffer = TakeBuffer();
  size_t held = 0;
  bool end = false;
  CutScanner scanner;
  for (bool first = true;; first = false) {
    std::optional<size_t> cut;
    while (!(cut = scanner.Scan({ContentOf(buffer), held})) && !end) {
      auto n = file->Read({ContentOf(buffer) + held, std::min(kPiece, kContentRoom - held)});
      if (!n) {
        GiveBack(std::move(buffer));
        return base::Fail(n.error());
      }
      end = *n == 0;
      held += *n;
    }
    const size_t size = cut.value_or(held);
    if (size == 0) break;
    if (first) out.look = LookOf({ContentOf(buffer), size});
    Job job{.size = size, .slot = &ids_.emplace_back(), .large = size > kSmallChunk};
    ++out.ids.count;
    if (job.large) {
      job.buffer = std::exchange(buffer, TakeBuffer());
      std::memcpy(ContentOf(buffer), ContentOf(job.buffer) + size, held - size);
    } else {
      job.buffer = Buffer(format::kBlobOverhead + size);
      std::memcpy(ContentOf(job.buffer), ContentOf(buffer), size);
      std::memmove(ContentOf(buffer), ContentOf(buffer) + size, held - size);
    }
    if (!Push(std::move(job))) {
      GiveBack(std::move(buffer));
      return base::Fail(Err().value_or(*ctx_.first.Err()));
    }
    if (on_chunk) on_chunk(size);
    out.size += static_cast<int64_t>(size);
    held -= size;
    scanner.Reset();
  }
  GiveBack(std::move(buffer));
  out.waited = file->Waited();
  return out;
}

ChunkList Uploader::IdsOf(IdRange ids) const {
  if (ids.count == 1) return ChunkList{ids_[ids.first]};
  const auto from = ids_.begin() + static_cast<ptrdiff_t>(ids.first);
  return ChunkList(std::vector<Digest>(from, from + static_cast<ptrdiff_t>(ids.count)));
}

Uploader::Buffer Uploader::TakeBuffer() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Buffer b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  // Not filled: only what a chunk uses is ever touched.
  return Buffer(kBufferSize);
}

void Uploader::GiveBack(Buffer buffer) {
  // As many buffers exist as can be in use at once: none is ever freed before the end.
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(buffer));
}

bool Uploader::Push(Job job) {
  std::unique_lock lock(mu_);
  auto has_room = [&] {
    return (job.large ? large_held_ < capacity_ : small_held_ < kSmallHeld) || ctx_.first.Done();
  };
  if (!has_room()) {
    // The small chunks queued go now, however few: the room comes back from the tasks.
    small_due_ = true;
    small_ready_.notify_all();
    room_.wait(lock, has_room);
  }
  if (ctx_.first.Done()) return false;
  if (job.large) {
    ++large_held_;
    large_jobs_.push_back(std::move(job));
    // A task is woken only for a queue that was empty: one that holds jobs has a task on its
    // way to them, which wakes the next for what it leaves (PopBatch).
    if (large_jobs_.size() == 1) large_ready_.notify_one();
  } else {
    ++small_held_;
    small_bytes_ += job.size;
    if (small_jobs_.empty()) small_since_ = std::chrono::steady_clock::now();
    small_jobs_.push_back(std::move(job));
  }
  // The age of the small chunks is looked at on every push, large ones too: a file read in
  // large pieces leaves no small chunk waiting for the end of the run.
  if (!small_due_ && !small_jobs_.empty() &&
      std::chrono::steady_clock::now() - small_since_ >= kBatchLinger) {
    small_due_ = true;
  }
  if (SmallBatchReady()) small_ready_.notify_one();
  return true;
}

bool Uploader::SmallBatchReady() const {
  return !small_jobs_.empty() &&
         (small_due_ || small_jobs_.size() >= kBatchJobs || small_bytes_ >= kBatchBytes);
}

std::vector<Uploader::Job> Uploader::PopBatch(bool large) {
  std::unique_lock lock(mu_);
  auto& jobs = large ? large_jobs_ : small_jobs_;
  auto& ready = large ? large_ready_ : small_ready_;
  ready.wait(lock, [&] {
    return (large ? !jobs.empty() : SmallBatchReady()) || closed_ || ctx_.first.Done();
  });
  std::vector<Job> batch;
  size_t bytes = 0;
  while (!jobs.empty() && (batch.empty() || (!large && batch.size() < kBatchJobs &&
                                             bytes + jobs.front().size <= kBatchBytes))) {
    bytes += jobs.front().size;
    batch.push_back(std::move(jobs.front()));
    jobs.pop_front();
  }
  if (!large) {
    small_bytes_ -= bytes;
    if (jobs.empty()) {
      small_due_ = false;
    } else {
      small_since_ = std::chrono::steady_clock::now();
    }
  }
  // What is left goes to another task at once, when it is a batch (or all is to go).
  if (!jobs.empty() && (large || SmallBatchReady() || closed_)) ready.notify_one();
  return batch;
}

void Uploader::Done(std::vector<Job>& batch) {
  std::lock_guard lock(mu_);
  for (auto& job : batch) {
    if (job.large) {
      --large_held_;
      idle_.push_back(std::move(job.buffer));
    } else {
      --small_held_;
    }
  }
  room_.notify_one();
}

void Uploader::Work(bool large) {
  for (auto batch = PopBatch(large); !batch.empty(); batch = PopBatch(large)) {
    // Once the work has ended the queue is drained without working.
    if (!ctx_.first.Done()) Upload(batch);
    Done(batch);
  }
}

// Names every chunk of the batch, asks the store once about those not handled yet in this
// run, and seals and stores those it lacks.
void Uploader::Upload(std::vector<Job>& batch) {
  for (auto& job : batch) *job.slot = cipher_.RawID({ContentOf(job.buffer), job.size});
  std::vector<Job*> fresh;
  {
    std::lock_guard lock(mu_);
    for (auto& job : batch) {
      if (seen_.Insert(job.slot)) fresh.push_back(&job);
    }
  }
  if (fresh.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(fresh.size());
  for (Job* job : fresh) ids.push_back(job->id = base::HexEncode(*job->slot));
  auto missing = store_.Missing(ctx_.first, ids);
  if (!missing) return SetErr(missing.error());
  const std::unordered_set<std::string_view> lacking(missing->begin(), missing->end());
  const std::unordered_set<std::string_view> asked(ids.begin(), ids.end());
  if (!std::all_of(lacking.begin(), lacking.end(), [&](auto id) { return asked.contains(id); })) {
    return SetErr(base::Error("backup store: it answered for chunks it was not asked about"));
  }
  for (Job* job : fresh) {
    // Once the work has ended (a failure, a cancel) the rest of the batch is not stored.
    if (ctx_.first.Done()) return;
    if (!lacking.contains(job->id)) {  // stored already
      auto anyway = StoreAnyway(*job);
      if (!anyway) return SetErr(anyway.error());
      if (!*anyway) continue;
    }
    std::span<uint8_t> room(job->buffer.data(), job->buffer.capacity());
    auto sealed = cipher_.SealInPlace(room, job->size, job->id);
    if (!sealed) return SetErr(sealed.error());
    if (auto r = store_.PutChunk(ctx_.first, job->id, room.first(*sealed)); !r) {
      return SetErr(r.error());
    }
    sent_ += static_cast<int64_t>(job->size);
    NoteStored(job->id);
  }
}

base::Result<bool> Uploader::StoreAnyway(const Job& job) {
  {
    std::lock_guard lock(mu_);
    if (checked_present_ == kCheckedPresent) return false;
    ++checked_present_;
  }
  const std::string& id = job.id;
  auto blob = store_.GetChunk(ctx_.first, id);
  std::optional<base::Error> bad;
  if (!blob) {
    bad = blob.error();
  } else if (auto plain = cipher_.Open(*blob, id); !plain) {
    bad = plain.error();
  } else if (cipher_.ID(*plain) != id) {
    bad = base::Error("chunk content does not match its name");
  }
  if (!bad) return false;
  auto* repairing = dynamic_cast<RepairingStore*>(&store_);
  if (!blob || repairing == nullptr) {
    return base::Fail(base::Errorf(
        "backup store: it says it holds chunk {}, but does not give it back whole: {}", id, *bad));
  }
  // The content is at hand: the damaged copy goes and a sound one takes its place. Another
  // writer's copy that came meanwhile (ErrExists) or none at all is as good.
  if (auto out = repairing->TakeOutDamaged(ctx_.first, id, base::HexEncode(Sha256(*blob)));
      !out && !base::Is(out.error(), ErrExists) && !base::Is(out.error(), ErrNotFound)) {
    return base::Fail(base::Errorf(
        "backup store: chunk {} is damaged there ({}), and taking it out failed: {}", id, *bad,
        out.error()));
  }
  return true;
}

void Uploader::NoteStored(const std::string& id) {
  std::lock_guard lock(mu_);
  ++stored_;
  if (stored_sample_.size() < kStoredSample) {
    stored_sample_.push_back(id);
    return;
  }
  // Each stored chunk has the same chance to be in the sample.
  const uint64_t slot = std::uniform_int_distribution<uint64_t>(0, stored_ - 1)(pick_);
  if (slot < kStoredSample) stored_sample_[slot] = id;
}

std::vector<std::string> Uploader::StoredSample() {
  std::lock_guard lock(mu_);
  return stored_sample_;
}

void Uploader::SetErr(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (first_err_) return;
    first_err_ = std::move(err);
  }
  ctx_.second();
}

std::optional<base::Error> Uploader::Err() {
  std::lock_guard lock(mu_);
  return first_err_;
}

void Uploader::CloseAndJoin() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    large_ready_.notify_all();
    small_ready_.notify_all();
  }
  for (auto& w : workers_) w.Wait();
  workers_.clear();
}

base::Result<void> Uploader::Wait() {
  CloseAndJoin();
  // Jobs are dropped only once the work has ended (a failure, or the run's cancellation):
  // then some chunks were never stored.
  std::optional<base::Error> err = Err();
  if (!err) err = ctx_.first.Err();
  ctx_.second();
  if (err) return base::Fail(*err);
  return {};
}

void Uploader::Stop() {
  ctx_.second();
  CloseAndJoin();
}

}  // namespace tarn::backup
