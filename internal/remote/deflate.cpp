#include "internal/remote/deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace tarn::remote {

// libdeflate at its fastest level, for a frame in one piece; its output buffer is reused.
class FrameDeflater::Whole {
 public:
  Whole() : c_(libdeflate_alloc_compressor(1)) {
    if (c_ == nullptr) throw std::bad_alloc();
  }
  ~Whole() { libdeflate_free_compressor(c_); }
  Whole(const Whole&) = delete;
  Whole& operator=(const Whole&) = delete;

  base::ByteView Compress(base::ByteView in) {
    const size_t bound = libdeflate_deflate_compress_bound(c_, in.size());
    if (out_.size() < bound) out_.resize(bound);
    // The bound is the worst case, so the stream always fits.
    const size_t n = libdeflate_deflate_compress(c_, in.data(), in.size(), out_.data(),
                                                 out_.size());
    return base::ByteView(out_).first(n);
  }

 private:
  libdeflate_compressor* c_;
  base::Bytes out_;
};

// igzip at its fastest level, for one piece of a stream at a time.
class FrameDeflater::Piece {
 public:
  Piece() : level_buf_(ISAL_DEF_LVL1_DEFAULT) {}

  // Compresses `in` into the start of `out`, grown when it is too small, with no history
  // from earlier pieces: the last piece ends the stream, any other ends in a sync flush.
  // Returns the compressed length.
  size_t Compress(base::ByteView in, bool last, base::Bytes& out) {
    isal_zstream z;
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = level_buf_.data();
    z.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    z.flush = last ? NO_FLUSH : SYNC_FLUSH;
    z.end_of_stream = last ? 1 : 0;
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = static_cast<uint32_t>(in.size());
    // Ample for a picture; noise, which does not shrink, takes another round once.
    if (out.size() < in.size() / 2 + 1024) out.resize(in.size() / 2 + 1024);
    for (;;) {
      z.next_out = out.data() + z.total_out;
      z.avail_out = static_cast<uint32_t>(out.size() - z.total_out);
      if (isal_deflate(&z) != COMP_OK) throw std::logic_error("igzip refused its settings");
      const bool flushed = z.avail_in == 0 && (z.avail_out != 0 ||
                                               z.internal_state.state == ZSTATE_NEW_HDR);
      if (last ? z.internal_state.state == ZSTATE_END : flushed) break;
      out.resize(out.size() * 2);
    }
    return z.total_out;
  }

 private:
  std::vector<uint8_t> level_buf_;  // igzip's hash tables and symbol buffer
};

FrameDeflater::FrameDeflater(int threads) : whole_(std::make_unique<Whole>()), pool_(threads) {
  for (int slot = 0; slot < pool_.Threads(); ++slot) {
    piece_by_slot_.push_back(std::make_unique<Piece>());
  }
}

FrameDeflater::~FrameDeflater() = default;

base::Bytes FrameDeflater::Compress(base::ByteView in) {
  if (in.size() <= kPieceBytes) {
    const base::ByteView stream = whole_->Compress(in);
    return base::Bytes(stream.begin(), stream.end());
  }
  const size_t count = (in.size() + kPieceBytes - 1) / kPieceBytes;
  if (pieces_.size() < count) pieces_.resize(count);
  pool_.Run(count, [&](size_t i, int slot) {
    const size_t begin = i * kPieceBytes;
    const base::ByteView piece = in.subspan(begin, std::min(kPieceBytes, in.size() - begin));
    pieces_[i].size = piece_by_slot_[slot]->Compress(piece, i + 1 == count, pieces_[i].buf);
  });
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces_[i].size;
  base::Bytes stream;
  stream.reserve(total);
  for (size_t i = 0; i < count; ++i) {
    const Compressed& p = pieces_[i];
    stream.insert(stream.end(), p.buf.begin(), p.buf.begin() + static_cast<ptrdiff_t>(p.size));
  }
  return stream;
}

}  // namespace tarn::remote
