// The compressed pixels of a frame: one raw DEFLATE stream (RFC 1951, no zlib or gzip
// wrapper) at the fastest level, which the viewer inflates without any earlier frame.
//
// A frame of up to kPieceBytes goes through libdeflate whole: of the fast compressors its
// output is the smallest, and at that size the time is small. A larger frame is cut into
// pieces of kPieceBytes that are compressed independently, over a small worker pool, by
// ISA-L's igzip, each piece but the last ending in a sync flush (an empty stored block that
// ends on a byte boundary), so that the pieces joined are one stream; each piece begins with
// its first byte in a stored block, for igzip's bytes depend on where its state lies in memory
// when a stream starts without history (deflate.cpp). By measurement
// (bench/remote) igzip is about four times as fast as libdeflate on a desktop picture and
// seven times on noise, for some 30% more bytes on the desktop; libdeflate has no flush, and
// zlib is no faster than libdeflate. The pieces and the room each is compressed into depend
// on the frame's length alone (igzip's bytes depend on that room), so a frame's bytes are the
// same however many threads compress it and whatever frames came before.
//
// Thread-safety: one task at a time; the pool's threads work only inside Compress.
#pragma once

#include <memory>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/remote/worker_pool.h"

namespace tarn::remote {

class FrameDeflater {
 public:
  static constexpr size_t kPieceBytes = 256 << 10;

  // `threads` counts the caller; 1 compresses every piece on the caller.
  explicit FrameDeflater(int threads);
  ~FrameDeflater();
  FrameDeflater(const FrameDeflater&) = delete;
  FrameDeflater& operator=(const FrameDeflater&) = delete;

  // The stream of `in`, in a buffer of its own.
  base::Bytes Compress(base::ByteView in);

 private:
  class Whole;
  class Piece;

  std::unique_ptr<Whole> whole_;
  std::vector<std::unique_ptr<Piece>> piece_by_slot_;  // one compressor per pool thread
  struct Compressed {
    base::Bytes buf;  // kept at its largest size, so that it is reused as it is
    size_t size = 0;
  };
  std::vector<Compressed> pieces_;  // the current frame's pieces
  WorkerPool pool_;                  // last: its threads stop before the rest goes
};

}  // namespace tarn::remote
