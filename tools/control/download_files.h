// The update feed's files as tarnex-control serves them under /download/: byte ranges of a
// file, the body that sends them piece by piece, and the faults a test scripts for a file's
// next downloads (cut off, paced, paused, a wrong file, ranges ignored).
//
// Thread-safety: DownloadFaults may be used from any thread. A FileBody belongs to the one
// answer it sends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/unique_fd.h"
#include "tools/control/http.h"
#include "tools/control/test_api.h"

namespace tarn::controlserver {

// The bytes [first, last] of a file.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// What a Range header asks of a file of `size` bytes.
struct RangeAsk {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  ByteRange range;
};
// One range, "bytes=A-B", "bytes=A-" or "bytes=-N"; anything else (no header, several
// ranges, another unit, bad numbers) asks for the whole file.
RangeAsk ParseRange(std::string_view header, uint64_t size);

class DownloadFaults {
 public:
  void Add(TestDownload fault);
  void Clear();
  // The fault for the next download of the file, if one is scripted.
  std::optional<TestDownload> Take(std::string_view file);

 private:
  std::mutex mu_;
  std::deque<TestDownload> faults_;
};

// The bytes [first, first + length) of an open file, with a fault's changes.
class FileBody : public BodySource {
 public:
  FileBody(base::UniqueFd fd, uint64_t first, uint64_t length, std::optional<TestDownload> fault);
  uint64_t Size() const override { return length_; }
  Piece Next() override;

 private:
  base::UniqueFd fd_;
  const uint64_t first_;
  const uint64_t length_;
  const std::optional<TestDownload> fault_;
  uint64_t sent_ = 0;
  bool paused_ = false;
};

}  // namespace tarn::controlserver
