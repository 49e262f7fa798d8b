/*
 * Checks message payloads byte by byte: structs go through Encode and are compared with
 * hand-written bytes, then come back through the Decode functions. The expected bytes are written
 * by hand because a round trip alone would still pass if both directions shared the same mistake.
 * The decoding cases also fix the edges: a payload that is too short fails, while bytes past its
 * end are ignored.
 */
#include "internal/remote/proto.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace tarn::remote {
namespace {

using base::Bytes;

// Takes ints rather than bytes so that a brace list may hold a run-time int such as c.last, which
// would be a narrowing error for uint8_t.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A plain literal passed here ends at its first zero byte, so the key-up case needs the s suffix
// to keep the 0 after F1.
Bytes Cat(Bytes a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

// Numbers go out low byte first, negatives in two's complement: 0x01020304 becomes 4, 3, 2, 1 and
// a wheel of -120 becomes 0x88, 0xff. A frame's data follows the raw field without a length of its
// own.
TEST(Encode, WritesTheLayouts) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"hello", Encode(Hello{.width = 1920, .height = 1080, .name = "PC"}),
       Cat(B({0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 2, 0}), "PC")},
      {"frame",
       Encode(Frame{.rects = {{1, 2, 3, 4}, {0x01020304, 0, 0, 0}}, .raw = 48, .data = B({9, 8})}),
       B({2, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4,  0, 0, 0, 4, 3,
          2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0, 9, 8})},
      {"empty frame", Encode(Frame{}), B({0, 0, 0, 0, 0, 0})},
      {"cursor", Encode(Cursor{.x = -1, .y = 2, .visible = true}),
       B({0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 1})},
      {"hidden cursor", Encode(Cursor{}), B({0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"mouse", Encode(Mouse{.x = 5, .y = -2, .buttons = 5, .wheel = -120, .hwheel = 240}),
       B({5, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 5, 0x88, 0xff, 0xf0, 0})},
      {"key down", Encode(Key{.code = "KeyA", .down = true}), Cat(B({4, 0}), "KeyA\x01")},
      {"key up", Encode(Key{.code = "F1", .down = false}), Cat(B({2, 0}), "F1\x00"s)},
      {"view size", Encode(ViewSize{.width = 2560, .height = 1440}),
       B({0, 10, 0, 0, 0xa0, 5, 0, 0})},
      {"view session", Encode(ViewSession{.id = -2}),
       B({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"text", Encode("dé"), Cat(B({3, 0}), "dé")},
      {"empty text", Encode(""), B({0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Encode, CutsLongTextsAt65535Bytes) {
  // Longer than a two-byte count can express; the key must still end with its down byte after the
  // cut code.
  const std::string text(70000, 'x');
  const Bytes got = Encode(text);
  ASSERT_EQ(got.size(), 2u + 65535u);
  EXPECT_EQ(got[0], 0xff);
  EXPECT_EQ(got[1], 0xff);
  const Bytes key = Encode(Key{.code = text, .down = true});
  ASSERT_EQ(key.size(), 2u + 65535u + 1u);
  EXPECT_EQ(key.back(), 1);
}

TEST(Decode, ReadsWhatEncodeWrote) {
  const Mouse m{.x = -30000, .y = 2000000, .buttons = 7, .wheel = -240, .hwheel = 120};
  EXPECT_EQ(DecodeMouse(Encode(m)).value(), m);
  const Key k{.code = "MetaLeft", .down = true};
  EXPECT_EQ(DecodeKey(Encode(k)).value(), k);
  const ViewSize v{.width = 3840, .height = 2160};
  EXPECT_EQ(DecodeViewSize(Encode(v)).value(), v);
  // One id needs more than 32 bits and the other is negative, so a decoder that loses the upper
  // half or the sign fails.
  for (int64_t id : {int64_t{1} << 40 | 7, int64_t{-5}}) {
    EXPECT_EQ(DecodeViewSession(Encode(ViewSession{id})).value().id, id);
  }
  EXPECT_EQ(DecodeText(Encode("Ana's laptop")).value(), "Ana's laptop");
}

TEST(Decode, DownOnlyForExactlyOne) {
  struct Case {
    int last;
    bool down;
  } cases[] = {{1, true}, {0, false}, {2, false}, {255, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeKey(B({1, 0, 'A', c.last})).value().down, c.down) << c.last;
  }
}

TEST(Decode, ShortPayloadsFailAndExtraBytesAreIgnored) {
  auto short_message = [](const auto& r) {
    return !r && base::Is(r.error(), ErrShortMessage) &&
           r.error().Text() == "remote: short message";
  };
  Bytes mouse14 = Encode(Mouse{.x = 1, .y = 2, .buttons = 1, .wheel = 3, .hwheel = 4});
  mouse14.push_back(99);
  EXPECT_EQ(DecodeMouse(mouse14).value(),
            (Mouse{.x = 1, .y = 2, .buttons = 1, .wheel = 3, .hwheel = 4}));
  // A mouse payload takes 4 + 4 + 1 + 2 + 2 = 13 bytes, so 12 is one short.
  EXPECT_TRUE(short_message(DecodeMouse(Bytes(12, 0))));
  EXPECT_TRUE(short_message(DecodeMouse(Bytes{})));

  EXPECT_TRUE(short_message(DecodeKey(Cat(B({4, 0}), "KeyA"))));  // no final byte
  EXPECT_TRUE(short_message(DecodeKey(Cat(B({5, 0}), "KeyA"))));  // code runs past the end
  EXPECT_EQ(DecodeKey(Cat(B({4, 0}), "KeyA\x01zz")).value(), (Key{.code = "KeyA", .down = true}));

  EXPECT_TRUE(short_message(DecodeViewSize(Bytes(7, 0))));
  EXPECT_EQ(DecodeViewSize(Bytes(9, 0)).value(), ViewSize{});
  EXPECT_TRUE(short_message(DecodeViewSession(Bytes(7, 0))));

  EXPECT_TRUE(short_message(DecodeText(B({1}))));
  EXPECT_TRUE(short_message(DecodeText(Cat(B({3, 0}), "ab"))));
  EXPECT_EQ(DecodeText(Cat(B({2, 0}), "abc")).value(), "ab");
}

}  // namespace
}  // namespace tarn::remote
