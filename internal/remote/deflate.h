// Raw DEFLATE compression (RFC 1951, no zlib or gzip wrapper) of whole buffers at the
// fastest level, for the frames of the tile differ. The compressor and its output buffer are
// kept and reused from call to call.
//
// libdeflate rather than zlib, by measurement (bench/remote): on desktop frames the two take
// about the same time and libdeflate's output is smaller; on noisy frames (photos, video) it
// is well over twice as fast.
//
// Thread-safety: one task at a time.
#pragma once

#include <memory>

#include "internal/base/encoding.h"

struct libdeflate_compressor;

namespace tarn::remote {

class RawDeflater {
 public:
  RawDeflater();
  ~RawDeflater();
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  // One complete raw DEFLATE stream of `in`, valid until the next call.
  base::ByteView Compress(base::ByteView in);

 private:
  struct Free {
    void operator()(libdeflate_compressor* c) const;
  };
  std::unique_ptr<libdeflate_compressor, Free> c_;
  base::Bytes out_;
};

}  // namespace tarn::remote
