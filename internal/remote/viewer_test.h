// What a viewer does with the agent's messages, for tests: reading Hello, Frame and Cursor
// payloads, inflating a frame's data with zlib (an independent raw DEFLATE reader) and
// painting its rectangles onto an RGBA canvas.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

#include "internal/remote/proto.h"

namespace tarn::remote::testing {

// Little-endian reads from a payload that the test expects to be well formed.
class PayloadReader {
 public:
  explicit PayloadReader(base::ByteView p) : p_(p) {}
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  uint16_t U16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  uint8_t Byte() {
    if (pos_ < p_.size()) return p_[pos_++];
    short_ = true;
    return 0;
  }
  std::string Text() {
    std::string s(U16(), '\0');
    for (auto& c : s) c = static_cast<char>(Byte());
    return s;
  }
  base::ByteView Rest() { return p_.subspan(std::min(pos_, p_.size())); }
  bool Short() const { return short_; }

 private:
  base::ByteView p_;
  size_t pos_ = 0;
  bool short_ = false;
};

inline Hello ParseHello(base::ByteView p) {
  PayloadReader r(p);
  Hello h{.width = r.U32(), .height = r.U32(), .name = r.Text()};
  EXPECT_FALSE(r.Short());
  return h;
}

inline Cursor ParseCursor(base::ByteView p) {
  PayloadReader r(p);
  Cursor c{.x = static_cast<int32_t>(r.U32()),
           .y = static_cast<int32_t>(r.U32()),
           .visible = r.Byte() == 1};
  EXPECT_FALSE(r.Short());
  return c;
}

inline Frame ParseFrame(base::ByteView p) {
  PayloadReader r(p);
  Frame f;
  f.rects.resize(r.U16());
  for (auto& rect : f.rects) rect = {r.U32(), r.U32(), r.U32(), r.U32()};
  f.raw = r.U32();
  EXPECT_FALSE(r.Short());
  f.data.assign(r.Rest().begin(), r.Rest().end());
  return f;
}

// Inflates one complete raw DEFLATE stream; none when it is not one or has bytes after it.
inline std::optional<base::Bytes> InflateRaw(base::ByteView in) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  base::Bytes out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    uint8_t chunk[65536];
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// An RGBA picture of the screen as the viewer draws it.
struct Canvas {
  int w = 0;
  int h = 0;
  base::Bytes rgba;

  Canvas(int w, int h) : w(w), h(h), rgba(static_cast<size_t>(w) * h * 4, 0) {}

  // Draws a frame's rectangles in order; false when its data does not fit them.
  bool Paint(const Frame& f) {
    auto pixels = InflateRaw(f.data);
    if (!pixels || pixels->size() != f.raw) return false;
    size_t pos = 0;
    for (const Rect& r : f.rects) {
      if (r.x + r.w > static_cast<uint32_t>(w) || r.y + r.h > static_cast<uint32_t>(h))
        return false;
      for (uint32_t y = r.y; y < r.y + r.h; ++y) {
        const size_t row = static_cast<size_t>(r.w) * 4;
        if (pos + row > pixels->size()) return false;
        std::copy_n(pixels->begin() + static_cast<ptrdiff_t>(pos), row,
                    rgba.begin() + static_cast<ptrdiff_t>((static_cast<size_t>(y) * w + r.x) * 4));
        pos += row;
      }
    }
    return pos == pixels->size();
  }
};

// The RGBA picture a capture (blue, green, red, unused) should give.
inline base::Bytes CaptureAsRGBA(base::ByteView capture) {
  base::Bytes out(capture.size());
  for (size_t i = 0; i + 3 < capture.size(); i += 4) {
    out[i] = capture[i + 2];
    out[i + 1] = capture[i + 1];
    out[i + 2] = capture[i];
    out[i + 3] = 255;
  }
  return out;
}

}  // namespace tarn::remote::testing
