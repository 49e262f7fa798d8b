#include "internal/remote/deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>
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
//
// On the first bytes of a stream without history, igzip's level-1 body hashes a register it
// never loaded, which holds the address of its isal_zstream, in place of the third byte: the
// matches it then finds, and so the bytes it writes, depend on where that state lies in
// memory, that is on the stack of whichever thread compresses the piece. So a piece starts
// with its first byte in a stored block of its own, and igzip is given that byte as history
// and compresses the rest: it never takes that path, and its matches into the byte are
// valid, since the inflater has it.
class FrameDeflater::Piece {
 public:
  Piece() : level_buf_(ISAL_DEF_LVL1_DEFAULT) {}

  // Compresses `in` (not empty) into the start of `out` with no history from earlier pieces:
  // the last piece ends the stream, any other ends in a sync flush. Returns the compressed
  // length.
  //
  // igzip's bytes depend on the room it is given: with room enough it writes a block that
  // does not shrink as stored, without it cannot. So the room is a function of the piece's
  // length alone, never of what `out` held before, and a piece that does not fit starts over
  // in twice the room: a frame's bytes are its own, whatever came before and whichever
  // thread compressed it.
  size_t Compress(base::ByteView in, bool last, base::Bytes& out) {
    for (size_t room = in.size() + in.size() / 16 + 1024;; room *= 2) {
      out.resize(room);  // the capacity stays, so a frame like the last allocates nothing
      if (auto n = TryCompress(in, last, out)) return *n;
    }
  }

 private:
  // A stored block that is not the last, holding one byte: its header bits and the padding
  // to the byte boundary, then LEN = 1 and NLEN = ~1, little-endian.
  static constexpr uint8_t kStoredOneByte[] = {0x00, 0x01, 0x00, 0xfe, 0xff};
  static constexpr size_t kFirstByteBlock = sizeof(kStoredOneByte) + 1;

  // The stream of `in` when it fits in `out`.
  std::optional<size_t> TryCompress(base::ByteView in, bool last, base::Bytes& out) {
    std::copy(std::begin(kStoredOneByte), std::end(kStoredOneByte), out.begin());
    out[sizeof(kStoredOneByte)] = in[0];

    isal_zstream z;
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = level_buf_.data();
    z.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    if (isal_deflate_set_dict(&z, const_cast<uint8_t*>(in.data()), 1) != COMP_OK) {
      throw std::logic_error("igzip refused its history");
    }
    z.flush = last ? NO_FLUSH : SYNC_FLUSH;
    z.end_of_stream = last ? 1 : 0;
    z.next_in = const_cast<uint8_t*>(in.data() + 1);
    z.avail_in = static_cast<uint32_t>(in.size() - 1);
    z.next_out = out.data() + kFirstByteBlock;
    z.avail_out = static_cast<uint32_t>(out.size() - kFirstByteBlock);
    if (isal_deflate(&z) != COMP_OK) throw std::logic_error("igzip refused its settings");
    const bool flushed =
        z.avail_in == 0 && (z.avail_out != 0 || z.internal_state.state == ZSTATE_NEW_HDR);
    if (!(last ? z.internal_state.state == ZSTATE_END : flushed)) return std::nullopt;
    return kFirstByteBlock + z.total_out;
  }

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
