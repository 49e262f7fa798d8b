// Zstandard compression of blob payloads. Each thread keeps its own compression and
// decompression context, made on first use and freed when the thread ends, so upload workers
// compress side by side instead of queueing for one shared context. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::backup {

// Compresses src into one standard frame in dst and returns the frame's length, or nothing
// when the frame does not fit in dst.
std::optional<size_t> compressInto(base::ByteView src, std::span<uint8_t> dst);

// Decompresses one frame; fails with the decompressor's own message.
base::Result<base::Bytes> decompress(base::ByteView frame);

}  // namespace tarn::backup
