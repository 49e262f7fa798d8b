#include "internal/backup/compress.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace tarn::backup {
namespace {

// The fastest of the standard levels; bench/backup compares it with the negative levels,
// which gain little speed on chunk data and lose much of the saving.
constexpr int kLevel = 1;
// The first buffer holds what a frame of this many times its size could plausibly decode to
// (chunks of text compress about 4 to 1); beyond it the buffer doubles as content arrives.
constexpr size_t kFirstRatio = 16;
constexpr size_t kFirstExtra = 64 << 10;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* ThreadCompressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx = [] {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
    if (c && ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kLevel))) {
      c.reset();
    }
    return c;
  }();
  return ctx.get();
}

ZSTD_DCtx* ThreadDecompressor() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

base::Error ZstdError(size_t code) { return base::Error(ZSTD_getErrorName(code)); }

base::Error TooLarge(size_t limit) {
  return base::Errorf("the content is larger than the {} bytes it may have", limit);
}

}  // namespace

std::optional<size_t> CompressInto(base::ByteView src, std::span<uint8_t> dst) {
  ZSTD_CCtx* c = ThreadCompressor();
  if (c == nullptr) return std::nullopt;
  const size_t n = ZSTD_compress2(c, dst.data(), dst.size(), src.data(), src.size());
  if (ZSTD_isError(n)) return std::nullopt;
  return n;
}

FrameWriter::FrameWriter(base::Bytes& out) : out_(out), ctx_(ZSTD_createCCtx()) {
  if (ctx_ != nullptr) {
    ZSTD_CCtx_setParameter(static_cast<ZSTD_CCtx*>(ctx_), ZSTD_c_compressionLevel, kLevel);
  }
}

FrameWriter::~FrameWriter() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_)); }

base::Result<void> FrameWriter::Add(base::ByteView piece) {
  content_size_ += piece.size();
  return Drive(piece, false);
}

base::Result<void> FrameWriter::Finish() { return Drive({}, true); }

base::Result<void> FrameWriter::Drive(base::ByteView piece, bool end) {
  if (ctx_ == nullptr) return base::Fail(base::Error("out of memory for a compressor"));
  auto* c = static_cast<ZSTD_CCtx*>(ctx_);
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  const ZSTD_EndDirective mode = end ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    const size_t used = out_.size();
    out_.resize(used + ZSTD_CStreamOutSize());
    ZSTD_outBuffer o{out_.data() + used, ZSTD_CStreamOutSize(), 0};
    const size_t left = ZSTD_compressStream2(c, &o, &in, mode);
    out_.resize(used + o.pos);
    if (ZSTD_isError(left)) return base::Fail(ZstdError(left));
    // Done once the input is taken and, at the end, the frame is flushed whole.
    if (end ? left == 0 : in.pos == in.size) return {};
  }
}

base::Result<size_t> DecompressInto(base::ByteView frame, RawBuffer& out, size_t limit) {
  ZSTD_DCtx* d = ThreadDecompressor();
  if (d == nullptr) return base::Fail(base::Error("out of memory for a decompressor"));
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return base::Fail(base::Error("not a zstd frame"));
  const bool known = declared != ZSTD_CONTENTSIZE_UNKNOWN;
  if (known && declared > limit) return base::Fail(TooLarge(limit));
  // One byte beyond the limit shows content that passes it.
  const size_t cap = limit + 1;
  size_t size = std::min(cap, frame.size() * kFirstRatio + kFirstExtra);
  // Room for one byte more than declared, so that the end of the frame never meets a full
  // buffer (which would cost a copy just to learn that nothing follows).
  if (known) size = std::min<size_t>(size, declared + 1);
  out.Reserve(size);
  size_t used = 0;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{out.data(), std::min(out.capacity(), cap), used};
    const size_t rc = ZSTD_decompressStream(d, &o, &in);
    used = o.pos;
    if (ZSTD_isError(rc)) return base::Fail(ZstdError(rc));
    if (used > limit) return base::Fail(TooLarge(limit));
    if (rc == 0) break;  // the frame is complete and flushed
    if (used == o.size) {
      out.Grow(std::min(cap, out.capacity() * 2), used);
    } else if (in.pos == in.size) {
      return base::Fail(base::Error("truncated frame"));
    }
  }
  if (in.pos != in.size) return base::Fail(base::Error("data after the frame"));
  return used;
}

base::Result<void> DecompressPieces(
    base::ByteView frame, size_t limit,
    const std::function<base::Result<void>(base::ByteView)>& take) {
  ZSTD_DCtx* d = ThreadDecompressor();
  if (d == nullptr) return base::Fail(base::Error("out of memory for a decompressor"));
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return base::Fail(base::Error("not a zstd frame"));
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit) {
    return base::Fail(TooLarge(limit));
  }
  base::Bytes piece(ZSTD_DStreamOutSize());
  size_t total = 0;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{piece.data(), piece.size(), 0};
    const size_t rc = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(rc)) return base::Fail(ZstdError(rc));
    total += o.pos;
    if (total > limit) return base::Fail(TooLarge(limit));
    if (o.pos > 0) {
      if (auto r = take({piece.data(), o.pos}); !r) return r;
    }
    if (rc == 0) break;  // the frame is complete and flushed
    if (o.pos < o.size && in.pos == in.size) return base::Fail(base::Error("truncated frame"));
  }
  if (in.pos != in.size) return base::Fail(base::Error("data after the frame"));
  return {};
}

base::Result<base::Bytes> Decompress(base::ByteView frame, size_t limit) {
  RawBuffer out;
  auto n = DecompressInto(frame, out, limit);
  if (!n) return base::Fail(n.error());
  return base::Bytes(out.data(), out.data() + *n);
}

}  // namespace tarn::backup
