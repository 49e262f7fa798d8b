/*
 * Converts the protocol's records to payload bytes and back. Each encoder chains appends on a
 * PayloadBuilder and takes its buffer; each decoder reads the fields through a PayloadCursor and
 * ends in Finish, which turns a shortage into an error. The order of the calls is the byte layout,
 * so an encoder and its decoder must change together.
 */
#include "internal/remote/proto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tarn::remote {
namespace {

// Appends little-endian integers and texts to a payload.
class PayloadBuilder {
 public:
  // The size is only a hint that saves reallocations; a wrong one does not change the payload.
  explicit PayloadBuilder(size_t reserve) { out_.reserve(reserve); }

  PayloadBuilder& U8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  PayloadBuilder& U16(uint16_t v) { return Little(v, 2); }
  PayloadBuilder& U32(uint32_t v) { return Little(v, 4); }
  // The cast keeps the bit pattern: -120 is sent as 0xFF88, and the cursor's I16 casts it back to
  // -120.
  PayloadBuilder& I16(int16_t v) { return U16(static_cast<uint16_t>(v)); }
  PayloadBuilder& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  PayloadBuilder& I64(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    return U32(static_cast<uint32_t>(u)).U32(static_cast<uint32_t>(u >> 32));
  }
  PayloadBuilder& Bool(bool v) { return U8(v ? 1 : 0); }
  PayloadBuilder& Text(std::string_view s) {
    // Cut before the count is written, so that the count fits 16 bits and matches the bytes that
    // follow: 70000 bytes go out as 65535.
    if (s.size() > kMaxTextSize) s = s.substr(0, kMaxTextSize);
    U16(static_cast<uint16_t>(s.size()));
    return Raw(base::AsBytes(s));
  }
  PayloadBuilder& Raw(base::ByteView b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  base::Bytes Take() { return std::move(out_); }

 private:
  PayloadBuilder& Little(uint32_t v, int width) {
    // Lowest byte first: 0x0102 with width 2 becomes 02 01.
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  base::Bytes out_;
};

// Reads little-endian integers and texts from a payload; the first shortage sticks, so a
// decoder reads its whole layout and checks once at the end.
class PayloadCursor {
 public:
  explicit PayloadCursor(base::ByteView in) : in_(in) {}

  uint8_t U8() { return static_cast<uint8_t>(Little(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Little(2)); }
  uint32_t U32() { return Little(4); }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() {
    // The low half is read in a statement of its own, because C++ does not fix the order in which
    // the operands of | are evaluated.
    const uint64_t low = U32();
    return static_cast<int64_t>(low | static_cast<uint64_t>(U32()) << 32);
  }
  std::string Text() {
    const size_t n = U16();
    // A count larger than what is left marks the cursor short and yields an empty text, without
    // reading past the end.
    if (!Has(n)) return {};
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  bool Short() const { return short_; }

 private:
  // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could. Once short,
  // later reads fail too, even if they would fit.
  bool Has(size_t n) {
    if (short_ || in_.size() - pos_ < n) short_ = true;
    return !short_;
  }
  uint32_t Little(int width) {
    if (!Has(static_cast<size_t>(width))) return 0;
    uint32_t v = 0;
    // Widened before the shift: a byte would otherwise become a signed int, and shifting it by 24
    // could reach the sign bit.
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(in_[pos_ + i]) << (8 * i);
    pos_ += static_cast<size_t>(width);
    return v;
  }
  base::ByteView in_;
  size_t pos_ = 0;
  bool short_ = false;
};

// Drops the record when any read fell short, so the zeros that stood in for lost fields do not
// reach the caller.
template <class T>
base::Result<T> Finish(const PayloadCursor& c, T value) {
  if (c.Short()) return base::Fail(base::Error(ErrShortMessage));
  return value;
}

}  // namespace

base::Bytes Encode(const Hello& v) {
  return PayloadBuilder(10 + v.name.size()).U32(v.width).U32(v.height).Text(v.name).Take();
}

base::Bytes Encode(const Frame& v) {
  // The count is sent in 16 bits; a larger one would wrap, and the reader would take rectangles
  // for pixel data.
  if (v.rects.size() > kMaxFrameRects) {
    std::fprintf(stderr, "remote: a frame of %zu rectangles cannot be encoded\n", v.rects.size());
    std::abort();
  }
  // 2 bytes of count and 4 of raw, plus four 32-bit fields for each rectangle.
  PayloadBuilder b(6 + 16 * v.rects.size() + v.data.size());
  b.U16(static_cast<uint16_t>(v.rects.size()));
  for (const Rect& r : v.rects) b.U32(r.x).U32(r.y).U32(r.w).U32(r.h);
  return b.U32(v.raw).Raw(v.data).Take();
}

base::Bytes Encode(const Cursor& v) {
  return PayloadBuilder(9).I32(v.x).I32(v.y).Bool(v.visible).Take();
}

base::Bytes Encode(std::string_view text) {
  return PayloadBuilder(2 + std::min(text.size(), kMaxTextSize)).Text(text).Take();
}

base::Bytes Encode(const Mouse& v) {
  return PayloadBuilder(13).I32(v.x).I32(v.y).U8(v.buttons).I16(v.wheel).I16(v.hwheel).Take();
}

base::Bytes Encode(const Key& v) {
  return PayloadBuilder(3 + v.code.size()).Text(v.code).Bool(v.down).Take();
}

base::Bytes Encode(const ViewSize& v) {
  return PayloadBuilder(8).U32(v.width).U32(v.height).Take();
}

base::Bytes Encode(const ViewSession& v) { return PayloadBuilder(8).I64(v.id).Take(); }

// The layout takes 13 bytes; with 12, only the last wheel field falls short, yet the whole message
// fails.
base::Result<Mouse> DecodeMouse(base::ByteView payload) {
  PayloadCursor c(payload);
  Mouse m;
  m.x = c.I32();
  m.y = c.I32();
  m.buttons = c.U8();
  m.wheel = c.I16();
  m.hwheel = c.I16();
  return Finish(c, m);
}

base::Result<Key> DecodeKey(base::ByteView payload) {
  PayloadCursor c(payload);
  Key k;
  k.code = c.Text();
  // Only 1 means down; any other value counts as up.
  k.down = c.U8() == 1;
  return Finish(c, std::move(k));
}

base::Result<ViewSize> DecodeViewSize(base::ByteView payload) {
  PayloadCursor c(payload);
  ViewSize v;
  v.width = c.U32();
  v.height = c.U32();
  return Finish(c, v);
}

base::Result<ViewSession> DecodeViewSession(base::ByteView payload) {
  PayloadCursor c(payload);
  ViewSession v;
  v.id = c.I64();
  return Finish(c, v);
}

base::Result<std::string> DecodeText(base::ByteView payload) {
  PayloadCursor c(payload);
  std::string text = c.Text();
  return Finish(c, std::move(text));
}

}  // namespace tarn::remote
