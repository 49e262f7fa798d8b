/*
 * Pins the exact bytes of the relay frames and checks that what one side encodes the other
 * decodes. Tables of named cases cover accepted frames next to refused ones of a wrong length or
 * type, and the name is printed when a case fails.
 */
#include "internal/relay/frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::relay {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(HelloTest, LayoutAndRoundTrip) {
  Token token;
  // Each token byte differs, from 0xA0 to 0xAF, so a shifted or swapped byte would show.
  for (size_t i = 0; i < token.size(); ++i) token[i] = uint8_t(0xA0 + i);
  const auto hello = EncodeHello(0x01020304, token);
  Bytes want = {0x01, 0x01, 0x02, 0x03, 0x04};
  want.insert(want.end(), token.begin(), token.end());
  EXPECT_EQ(Bytes(hello.begin(), hello.end()), want);

  auto back = DecodeHello(hello);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->node_id, 0x01020304u);
  EXPECT_EQ(back->token, token);
}

TEST(HelloTest, DecodeRefusesOtherLengthsAndTypes) {
  // Zero id and token are accepted: length and type are all that DecodeHello judges.
  Bytes ok(21, 0);
  ok[0] = 0x01;
  EXPECT_TRUE(DecodeHello(ok));
  Bytes longer = ok;
  longer.push_back(0);
  Bytes shorter(ok.begin(), ok.end() - 1);
  Bytes data = ok;
  data[0] = 0x03;
  // The first three each differ from the good frame in one respect: a byte more, a byte less,
  // another type.
  for (const Bytes& b : {longer, shorter, data, Bytes{}}) EXPECT_FALSE(DecodeHello(b));
}

TEST(HelloAckTest, Decode) {
  struct Case {
    const char* name;
    Bytes frame;
    bool ok;
    uint16_t port = 0;
    Bytes ip = {};
  };
  // The port bytes 0xAB 0xCD differ, so reading them in the wrong order would not give 0xABCD.
  // With the 16 address bytes the frame reaches 19.
  Bytes v6 = {0x02, 0xAB, 0xCD};
  Bytes v6ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 1};
  v6.insert(v6.end(), v6ip.begin(), v6ip.end());
  const Case cases[] = {
      {"ipv4", {0x02, 0x1F, 0x90, 198, 18, 0, 7}, true, 8080, {198, 18, 0, 7}},
      // An IPv4-mapped address stays 16 bytes: the caller sees it as it came.
      {"ipv6", v6, true, 0xABCD, v6ip},
      {"eight bytes", {0x02, 0, 1, 1, 2, 3, 4, 5}, false},
      {"three bytes", {0x02, 0, 1}, false},
      {"two bytes", {0x02, 0}, false},
      {"wrong type", {0x04, 0x1F, 0x90, 198, 18, 0, 7}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    auto ack = DecodeHelloAck(c.frame);
    ASSERT_EQ(ack.has_value(), c.ok) << c.name;
    // A refused frame has no value to compare.
    if (!c.ok) continue;
    EXPECT_EQ(ack->port, c.port) << c.name;
    EXPECT_EQ(Bytes(ack->AddressBytes().begin(), ack->AddressBytes().end()), c.ip) << c.name;
  }
}

TEST(HelloAckTest, EncodeRoundTripsAndRefusesOddAddresses) {
  std::array<uint8_t, kMaxHelloAckSize> out{};
  const Bytes v4 = {127, 0, 0, 9};
  const size_t n = EncodeHelloAck(v4, 51820, out);
  ASSERT_EQ(n, 7u);
  // Only the n bytes written are passed on; the whole 19-byte buffer would decode as a 16-byte
  // address.
  auto ack = DecodeHelloAck(std::span(out.data(), n));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->port, 51820);
  EXPECT_EQ(Bytes(ack->AddressBytes().begin(), ack->AddressBytes().end()), v4);

  const Bytes v6(16, 0x20);
  EXPECT_EQ(EncodeHelloAck(v6, 1, out), 19u);
  // Three bytes fit neither address family, so the length returned is 0.
  EXPECT_EQ(EncodeHelloAck(Bytes{1, 2, 3}, 1, out), 0u);
}

TEST(DataHeaderTest, PutAndRead) {
  // The filler differs from the header's bytes, so a write past the fifth byte would be seen.
  Bytes frame(8, 0xEE);
  PutDataHeader(frame, kTypeDataToRelay, 7);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x03, 0, 0, 0, 7}));
  EXPECT_EQ(frame[5], 0xEE) << "the packet after the header is untouched";

  struct Case {
    const char* name;
    Bytes frame;
    bool ok;
    uint8_t type = 0;
    uint32_t id = 0;
  };
  // The first id is 0x00000102, that is 1 * 256 + 2 = 258, and its trailing 9 belongs to the
  // packet. The second shows that a header with no packet is enough and that the largest id
  // survives.
  const Case cases[] = {
      {"to relay", {0x03, 0, 0, 1, 2, 9}, true, 0x03, 258},
      {"from relay, header only", {0x04, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0x04, 0xFFFFFFFF},
      {"four bytes", {0x04, 0, 0, 0}, false},
      {"hello type", {0x01, 0, 0, 0, 1, 2}, false},
      {"ack type", {0x02, 0, 0, 0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    auto h = ReadDataHeader(c.frame);
    ASSERT_EQ(h.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(h->type, c.type) << c.name;
    EXPECT_EQ(h->node_id, c.id) << c.name;
  }
}

}  // namespace
}  // namespace tarn::relay
