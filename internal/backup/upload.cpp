#include "internal/backup/upload.h"

#include <algorithm>
#include <cstring>

#include "internal/backup/detector.h"
#include "internal/backup/files.h"
#include "internal/backup/format.h"
#include "internal/backup/snapshot.h"

namespace tarn::backup {
namespace {

constexpr size_t kLookMinimum = 1024;
constexpr size_t kLookWindow = 65536;
// Files are read in pieces of this size while a chunk's end is sought.
constexpr size_t kPiece = 256 << 10;
// A chunk stands behind the blob's header and flag byte; past the largest chunk there is room
// for the piece read beyond a cut, and past that for the tag.
constexpr size_t kContentRoom = format::kMaxChunk + kPiece;
constexpr size_t kBufferSize = format::kBlobHeaderSize + 1 + kContentRoom + format::kTagSize;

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
      capacity_(static_cast<size_t>(std::max(workers, 1))) {
  wake_hook_ = ctx_.first.OnDone([this] {
    std::lock_guard lock(mu_);
    room_.notify_all();
    ready_.notify_all();
  });
  for (size_t i = 0; i < capacity_; ++i) {
    workers_.push_back(base::StartTask("backup upload", [this] { Work(); }));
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
  FileChunks out;
  out.ids = std::make_shared<ChunkIDs>();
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
    Buffer next = TakeBuffer();
    std::memcpy(ContentOf(next), ContentOf(buffer) + size, held - size);
    if (first) out.look = LookOf({ContentOf(buffer), size});
    if (!Push({std::move(buffer), size, &out.ids->emplace_back()})) {
      GiveBack(std::move(next));
      return base::Fail(Err().value_or(*ctx_.first.Err()));
    }
    if (on_chunk) on_chunk(size);
    out.size += static_cast<int64_t>(size);
    buffer = std::move(next);
    held -= size;
    scanner.Reset();
  }
  GiveBack(std::move(buffer));
  return out;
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
  room_.wait(lock, [&] { return jobs_.size() < capacity_ || ctx_.first.Done(); });
  if (ctx_.first.Done()) return false;
  jobs_.push_back(std::move(job));
  ready_.notify_one();
  return true;
}

std::optional<Uploader::Job> Uploader::Pop() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !jobs_.empty() || closed_ || ctx_.first.Done(); });
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  room_.notify_one();
  return job;
}

void Uploader::Work() {
  while (auto job = Pop()) {
    // Once the work has ended the queue is drained without working.
    if (!ctx_.first.Done()) Upload(*job);
    GiveBack(std::move(job->buffer));
  }
}

void Uploader::Upload(Job& job) {
  uint8_t* buffer = job.buffer.data();
  const std::string id = cipher_.ID({buffer + format::kBlobHeaderSize + 1, job.size});
  *job.id = id;
  {
    std::lock_guard lock(mu_);
    if (!seen_.insert(id).second) return;  // handled already in this run
  }
  auto missing = store_.Missing(ctx_.first, {id});
  if (!missing) return SetErr(missing.error());
  if (missing->empty()) return;  // stored already
  auto sealed = cipher_.SealInPlace({buffer, kBufferSize}, job.size, id);
  if (!sealed) return SetErr(sealed.error());
  if (auto r = store_.PutChunk(ctx_.first, id, {buffer, *sealed}); !r) return SetErr(r.error());
  sent_ += static_cast<int64_t>(job.size);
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
    ready_.notify_all();
  }
  for (auto& w : workers_) w.Wait();
  workers_.clear();
}

base::Result<void> Uploader::Wait() {
  CloseAndJoin();
  ctx_.second();
  if (auto err = Err()) return base::Fail(*err);
  return {};
}

void Uploader::Stop() {
  ctx_.second();
  CloseAndJoin();
}

}  // namespace tarn::backup
