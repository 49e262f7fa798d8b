// Zstandard compression of blob payloads. Each thread keeps its own compression and
// decompression context, made on first use and freed when the thread ends, so upload workers
// compress side by side instead of queueing for one shared context. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "internal/backup/raw_buffer.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::backup {

// Compresses src into one standard frame in dst and returns the frame's length, or nothing
// when the frame does not fit in dst (or cannot be made).
std::optional<size_t> CompressInto(base::ByteView src, std::span<uint8_t> dst);

// One standard frame made of content given piece by piece and appended to `out` as it is
// made: for content too large to hold whole beside its frame (a manifest of millions of
// files). Belongs to one thread.
class FrameWriter {
 public:
  explicit FrameWriter(base::Bytes& out);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  base::Result<void> Add(base::ByteView piece);
  // Ends the frame; nothing may be added after it.
  base::Result<void> Finish();
  // The content's bytes given so far.
  size_t ContentSize() const { return content_size_; }

 private:
  base::Result<void> Drive(base::ByteView piece, bool end);

  base::Bytes& out_;
  void* ctx_;  // ZSTD_CCtx
  size_t content_size_ = 0;
};

// Decompresses one frame of at most `limit` bytes of content; fails with the decompressor's
// own message, or when the content would pass the limit. The size a frame declares is never
// trusted: memory grows with the content actually decoded, up to the limit.
base::Result<base::Bytes> Decompress(base::ByteView frame, size_t limit);
// Decompresses one frame piece by piece, handing each piece of content to `take` as it is
// decoded, for content too large to hold whole: fails as Decompress does, or with take's
// error, which ends the work.
base::Result<void> DecompressPieces(
    base::ByteView frame, size_t limit,
    const std::function<base::Result<void>(base::ByteView)>& take);
// The same into the front of a buffer that grows as needed; the content's length.
base::Result<size_t> DecompressInto(base::ByteView frame, RawBuffer& out, size_t limit);

}  // namespace tarn::backup
