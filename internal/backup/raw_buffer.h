// A byte buffer for the hot paths of runs and restores: it grows without zeroing its bytes
// and, unless asked to keep them, without copying them, so that a buffer reused from chunk to
// chunk costs nothing to fill again. Not safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tarn::backup {

class RawBuffer {
 public:
  RawBuffer() = default;
  explicit RawBuffer(size_t size) { Reserve(size); }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }

  // Room for at least n bytes; what the buffer held is gone.
  void Reserve(size_t n) {
    if (n <= capacity_) return;
    data_.reset(new uint8_t[n]);
    capacity_ = n;
  }
  // Room for at least n bytes, keeping the first `keep` bytes.
  void Grow(size_t n, size_t keep) {
    if (n <= capacity_) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[n]);
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = n;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

}  // namespace tarn::backup
