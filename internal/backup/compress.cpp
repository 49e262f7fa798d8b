#include "internal/backup/compress.h"

#include <algorithm>
#include <memory>

#include <zstd.h>

namespace tarn::backup {
namespace {

// The fastest of the standard levels; bench/backup compares it with the negative levels,
// which gain little speed on chunk data and lose much of the saving.
constexpr int kLevel = 1;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* threadCompressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx = [] {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kLevel);
    return c;
  }();
  return ctx.get();
}

ZSTD_DCtx* threadDecompressor() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

base::Error zstdError(size_t code) { return base::Error(ZSTD_getErrorName(code)); }

// A frame that does not record its content size is decoded as a stream.
base::Result<base::Bytes> decompressStream(ZSTD_DCtx* d, base::ByteView frame) {
  base::Bytes out(std::max<size_t>(frame.size() * 4, 1 << 16));
  size_t used = 0;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{out.data(), out.size(), used};
    const size_t rc = ZSTD_decompressStream(d, &o, &in);
    used = o.pos;
    if (ZSTD_isError(rc)) return base::Fail(zstdError(rc));
    if (rc == 0) break;  // the frame is complete
    if (used == out.size()) {
      out.resize(out.size() * 2);
    } else if (in.pos == in.size) {
      return base::Fail(base::Error("truncated frame"));
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

std::optional<size_t> compressInto(base::ByteView src, std::span<uint8_t> dst) {
  const size_t n =
      ZSTD_compress2(threadCompressor(), dst.data(), dst.size(), src.data(), src.size());
  if (ZSTD_isError(n)) return std::nullopt;
  return n;
}

base::Result<base::Bytes> decompress(base::ByteView frame) {
  ZSTD_DCtx* d = threadDecompressor();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return base::Fail(base::Error("not a zstd frame"));
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) return decompressStream(d, frame);
  base::Bytes out(size);
  const size_t rc = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(rc)) return base::Fail(zstdError(rc));
  if (rc != size) return base::Fail(base::Error("frame shorter than its content size"));
  return out;
}

}  // namespace tarn::backup
