#include "internal/backup/chunker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "internal/backup/format.h"
#include "internal/backup/hash.h"

namespace tarn::backup {
namespace {

// The buffer holds two maximal chunks, so the bytes behind a chunk are moved to the front only
// when fewer than 8 MiB remain past it in the buffer: about once per 8 MiB of input instead
// of once per chunk. The walk still sees exactly the next 8 MiB, so boundaries are unchanged.
constexpr size_t kBufferSize = 2 * format::kMaxChunk;

using Gear = std::array<uint64_t, 256>;

// Entry i: the first 8 bytes, big-endian, of SHA-256 over the seed followed by the byte i.
Gear MakeGear() {
  Gear gear{};
  for (size_t i = 0; i < gear.size(); ++i) {
    std::string message(format::kGearSeed);
    message.push_back(static_cast<char>(i));
    const Digest d = Sha256(base::AsBytes(message));
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = v << 8 | d[k];
    gear[i] = v;
  }
  return gear;
}

const Gear& GearTable() {
  static const Gear gear = MakeGear();
  return gear;
}

}  // namespace

std::optional<size_t> CutScanner::Scan(base::ByteView held) {
  const size_t n = std::min(held.size(), format::kMaxChunk);
  const Gear& gear = GearTable();
  const uint8_t* p = held.data();
  uint64_t h = h_;  // in a register for the loop: one lookup, one shift, one addition a byte
  size_t i = std::max(scanned_, format::kHashStart);
  for (const size_t warm = std::min(n, format::kMinCut); i < warm; ++i) h = 2 * h + gear[p[i]];
  for (; i < n; ++i) {
    h = 2 * h + gear[p[i]];
    if ((h & format::kCutMask) == 0) {
      h_ = h;
      scanned_ = i + 1;
      return i + 1;
    }
  }
  h_ = h;
  scanned_ = std::max(scanned_, n);
  if (n == format::kMaxChunk) return n;
  return std::nullopt;
}

size_t CutPoint(base::ByteView held) {
  CutScanner scanner;
  return scanner.Scan(held).value_or(std::min(held.size(), format::kMaxChunk));
}

Chunker::Chunker(ReadFn read) : read_(std::move(read)), buf_(new uint8_t[kBufferSize]) {
  GearTable();
}

Chunker::~Chunker() = default;

void Chunker::Restart(ReadFn read) {
  read_ = std::move(read);
  start_ = 0;
  end_ = 0;
  last_len_ = 0;
  eof_ = false;
}

base::Result<void> Chunker::Fill() {
  while (end_ < kBufferSize && !eof_) {
    auto n = read_({buf_.get() + end_, kBufferSize - end_});
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
  return {};
}

base::Result<base::ByteView> Chunker::Next() {
  start_ += last_len_;
  last_len_ = 0;
  if (!eof_ && end_ - start_ < format::kMaxChunk) {
    if (kBufferSize - start_ < format::kMaxChunk) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (auto r = Fill(); !r) return base::Fail(r.error());
  }
  last_len_ = CutPoint({buf_.get() + start_, end_ - start_});
  return base::ByteView(buf_.get() + start_, last_len_);
}

}  // namespace tarn::backup
