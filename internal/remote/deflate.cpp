#include "internal/remote/deflate.h"

#include <libdeflate.h>

#include <new>

namespace tarn::remote {
namespace {
constexpr int kFastest = 1;
}  // namespace

void RawDeflater::Free::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

RawDeflater::RawDeflater() : c_(libdeflate_alloc_compressor(kFastest)) {
  if (!c_) throw std::bad_alloc();
}

RawDeflater::~RawDeflater() = default;

base::ByteView RawDeflater::Compress(base::ByteView in) {
  const size_t bound = libdeflate_deflate_compress_bound(c_.get(), in.size());
  if (out_.size() < bound) out_.resize(bound);
  // The bound is the worst case, so the stream always fits.
  const size_t n =
      libdeflate_deflate_compress(c_.get(), in.data(), in.size(), out_.data(), out_.size());
  return base::ByteView(out_).first(n);
}

}  // namespace tarn::remote
