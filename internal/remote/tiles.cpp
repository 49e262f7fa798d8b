/*
 * Update drives each frame: it picks the rectangles, gathers their pixels from the capture into
 * raw_ in rectangle order, and compresses raw_ into the frame. prev_ ties one call to the next:
 * ChangedTiles compares the capture with it and brings it up to date in the same pass, so a change
 * is reported once. The pixels sent come from the capture itself, not from prev_.
 */
#include "internal/remote/tiles.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tarn::remote {
namespace {

constexpr size_t kNoRect = SIZE_MAX;

// Capture pixels (blue, green, red, unused) to viewer pixels (red, green, blue, 255), two
// at a time in one 64-bit word on little-endian machines.
void ConvertPixels(const uint8_t* src, uint8_t* dst, size_t pixels) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kLow = 0x000000FF000000FFull;
    constexpr uint64_t kGreen = 0x0000FF000000FF00ull;
    constexpr uint64_t kAlpha = 0xFF000000FF000000ull;
    for (; i + 2 <= pixels; i += 2) {
      uint64_t p;
      std::memcpy(&p, src + 4 * i, 8);
      // In each half of the little-endian word blue is the lowest byte and red the third: one
      // shift brings red down, the other takes blue up, and the masks drop what crosses over from
      // the other pixel. Bytes 10, 20, 30, 0 become 30, 20, 10, 255.
      const uint64_t q = (p >> 16 & kLow) | (p & kGreen) | (p & kLow) << 16 | kAlpha;
      std::memcpy(dst + 4 * i, &q, 8);
    }
  }
  // Takes the odd last pixel, or the whole run on a big-endian machine.
  for (; i < pixels; ++i) {
    dst[4 * i] = src[4 * i + 2];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 2] = src[4 * i];
    dst[4 * i + 3] = 255;
  }
}

}  // namespace

int CompressThreads() {
  constexpr int kMaxThreads = 4;
  return std::min(kMaxThreads, UsableCPUs());
}

Differ::Differ(int w, int h, int threads) : w_(w), h_(h), deflater_(threads) {}

std::optional<Frame> Differ::Update(base::ByteView capture) {
  const size_t stride = static_cast<size_t>(w_) * 4;
  // Has to come before prev_ is touched: the tile walk below computes its offsets from w_ and h_
  // alone and checks no bounds.
  if (capture.size() != stride * static_cast<size_t>(h_)) return std::nullopt;
  std::vector<Rect> rects;
  if (!has_prev_) {
    prev_.assign(capture.begin(), capture.end());
    has_prev_ = true;
    rects.push_back({0, 0, static_cast<uint32_t>(w_), static_cast<uint32_t>(h_)});
  } else {
    rects = ChangedTiles(capture);
    if (rects.empty()) return std::nullopt;
  }
  ConvertToRGBA(capture, rects);
  return Frame{.rects = std::move(rects),
               .raw = static_cast<uint32_t>(raw_.size()),
               .data = deflater_.Compress(raw_)};
}

// Walks the tiles row by row, copies each changed one into prev_ and joins changed
// neighbours within a tile row into one rectangle.
std::vector<Rect> Differ::ChangedTiles(base::ByteView capture) {
  const size_t stride = static_cast<size_t>(w_) * 4;
  std::vector<Rect> rects;
  for (int ty = 0; ty < h_; ty += kTileSize) {
    const int th = std::min(kTileSize, h_ - ty);
    size_t open = kNoRect;  // the rectangle that a changed right neighbour widens
    for (int tx = 0; tx < w_; tx += kTileSize) {
      const int tw = std::min(kTileSize, w_ - tx);
      const size_t width = static_cast<size_t>(tw) * 4;
      size_t offset = static_cast<size_t>(ty) * stride + static_cast<size_t>(tx) * 4;
      const size_t end = offset + static_cast<size_t>(th) * stride;
      // Stops at the tile's first differing row. The offset moves by whole strides, so it lands
      // exactly on `end` when all `th` rows are equal.
      while (offset < end &&
             std::memcmp(capture.data() + offset, prev_.data() + offset, width) == 0) {
        offset += stride;
      }
      if (offset == end) {
        open = kNoRect;
        continue;
      }
      // Rows above the first difference are equal already.
      for (; offset < end; offset += stride) {
        std::memcpy(prev_.data() + offset, capture.data() + offset, width);
      }
      if (open != kNoRect) {
        // The neighbour begins where the open rectangle ends and has the same top and height, so
        // only the width grows: changed tiles at x 0 and 64 give one rectangle 128 wide.
        rects[open].w += static_cast<uint32_t>(tw);
      } else {
        rects.push_back({static_cast<uint32_t>(tx), static_cast<uint32_t>(ty),
                         static_cast<uint32_t>(tw), static_cast<uint32_t>(th)});
        // An index rather than a pointer, since a later push_back may move the rectangles.
        open = rects.size() - 1;
      }
    }
  }
  return rects;
}

void Differ::ConvertToRGBA(base::ByteView capture, const std::vector<Rect>& rects) {
  const size_t stride = static_cast<size_t>(w_) * 4;
  size_t total = 0;
  for (const Rect& r : rects) total += static_cast<size_t>(r.w) * r.h * 4;
  raw_.resize(total);
  uint8_t* dst = raw_.data();
  for (const Rect& r : rects) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y) {
      ConvertPixels(capture.data() + y * stride + static_cast<size_t>(r.x) * 4, dst, r.w);
      dst += static_cast<size_t>(r.w) * 4;
    }
  }
}

std::unique_ptr<Differ> NewDiffer(int w, int h) { return std::make_unique<Differ>(w, h); }

}  // namespace tarn::remote
