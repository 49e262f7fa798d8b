// Zstandard compression of blob payloads. Each thread keeps its own compression and
// decompression context, made on first use and freed when the thread ends, so upload workers
// compress side by side instead of queueing for one shared context. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/backup/raw_buffer.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::backup {

// Compresses src into one standard frame in dst and returns the frame's length, or nothing
// when the frame does not fit in dst (or cannot be made).
std::optional<size_t> CompressInto(base::ByteView src, std::span<uint8_t> dst);

// Decompresses one frame of at most `limit` bytes of content; fails with the decompressor's
// own message, or when the content would pass the limit. The size a frame declares is never
// trusted: memory grows with the content actually decoded, up to the limit.
base::Result<base::Bytes> Decompress(base::ByteView frame, size_t limit);
// The same into the front of a buffer that grows as needed; the content's length.
base::Result<size_t> DecompressInto(base::ByteView frame, RawBuffer& out, size_t limit);

}  // namespace tarn::backup
