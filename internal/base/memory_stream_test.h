// In-memory streams for tests: a reader that hands out fixed bytes in chunks of a chosen
// size and then ends (or fails), and a writer that records every write.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/stream.h"

namespace tarn::base::testing {

class MemoryStream : public base::Stream {
 public:
  explicit MemoryStream(base::Bytes data = {}, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}

  // After the data, Read fails with this error instead of ending the stream.
  void FailAtEnd(base::Error err) { fail_at_end_ = std::move(err); }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    ++reads_;
    if (pos_ == data_.size()) {
      if (fail_at_end_) return base::Fail(*fail_at_end_);
      return 0;
    }
    const size_t n = std::min({out.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

  base::Result<void> Write(base::ByteView data) override {
    std::lock_guard lock(mu_);
    if (fail_writes_) return base::Fail(*fail_writes_);
    writes_.emplace_back(data.begin(), data.end());
    return {};
  }

  void Close() override {}

  void FailWrites(base::Error err) { fail_writes_ = std::move(err); }
  size_t Consumed() const { return pos_; }
  int Reads() const { return reads_; }
  // Every write so far, in order, and their concatenation.
  std::vector<base::Bytes> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  base::Bytes Written() {
    base::Bytes all;
    for (const auto& w : Writes()) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

 private:
  base::Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
  int reads_ = 0;
  std::optional<base::Error> fail_at_end_;
  std::mutex mu_;
  std::vector<base::Bytes> writes_;
  std::optional<base::Error> fail_writes_;
};

}  // namespace tarn::base::testing
