/*
 * Checks the STUN encoder and parser against messages built byte by byte, so that an error made
 * alike on both sides cannot hide. Attr lays out one attribute, Mapped and XorMapped fill in its
 * value, and Message puts the 20-byte header in front. The tests then hand the result, sometimes
 * with a false length or extra bytes, to IsSTUN, ParseBindingResponse or ReadBindingRequest.
 * Messages from Message carry the transaction id kTx, which the parser has to give back. One test
 * goes through EncodeBindingSuccess instead and reads its output with the parser.
 */
#include "internal/magic/stun.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::magic {
namespace {

using Bytes = std::vector<uint8_t>;
using net::Addr;
using net::AddrPort;

// Twelve different nonzero bytes, so a shifted or partly copied id compares unequal. Message
// writes them at offset 8, and the IPv6 case below needs the same values in its XOR key.
const TxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// An attribute as a server writes it, padded to a multiple of 4.
Bytes Attr(uint16_t type, Bytes value, size_t declared_len = SIZE_MAX) {
  // SIZE_MAX stands for the true size; another value makes the length field lie while the bytes
  // stay as given. The field leaves out the padding: a 5-byte value is declared as 5 but takes 4 +
  // 5 + 3 = 12 bytes.
  const size_t len = declared_len == SIZE_MAX ? value.size() : declared_len;
  Bytes out = {uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

// Puts a header in front of the joined attributes. `extra_len` changes only the declared length:
// one 12-byte attribute with 4 extra declares 16 bytes while 12 follow the header.
Bytes Message(uint16_t type, const std::vector<Bytes>& attrs, int extra_len = 0) {
  Bytes body;
  for (const Bytes& a : attrs) body.insert(body.end(), a.begin(), a.end());
  // The sum is made in int so that a negative `extra_len` could also declare less than is there.
  const size_t len = size_t(int(body.size()) + extra_len);
  const uint8_t head[8] = {uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len),
                           0x21, 0x12, 0xA4, 0x42};
  // Header layout: type at 0, length at 2, cookie at 4, transaction id at 8, attributes from 20.
  // The length counts only what follows the 20 bytes.
  Bytes out(20 + body.size());
  std::copy(std::begin(head), std::end(head), out.begin());
  std::copy(kTx.begin(), kTx.end(), out.begin() + 8);
  std::copy(body.begin(), body.end(), out.begin() + 20);
  return out;
}

// MAPPED-ADDRESS for IPv4: a zero byte, family 1, then port and address in plain network order, 8
// bytes of value in all.
Bytes Mapped(std::array<uint8_t, 4> ip, uint16_t port) {
  return Attr(kAttrMappedAddress, {0, 1, uint8_t(port >> 8), uint8_t(port), ip[0], ip[1], ip[2], ip[3]});
}

// XOR-MAPPED-ADDRESS for IPv4: port ^ 0x2112, address ^ the cookie.
Bytes XorMapped(std::array<uint8_t, 4> ip, uint16_t port) {
  const uint16_t p = port ^ 0x2112;
  return Attr(kAttrXorMappedAddress, {0, 1, uint8_t(p >> 8), uint8_t(p), uint8_t(ip[0] ^ 0x21),
                                      uint8_t(ip[1] ^ 0x12), uint8_t(ip[2] ^ 0xA4),
                                      uint8_t(ip[3] ^ 0x42)});
}

TEST(STUNTest, BindingRequestLayout) {
  auto a = NewBindingRequest();
  auto b = NewBindingRequest();
  ASSERT_TRUE(a && b);
  // The first 8 bytes are fixed: type 0x0001, length 0 since there are no attributes, and the
  // cookie. Only the 12 bytes after them differ between requests.
  const Bytes head(a->bytes.begin(), a->bytes.begin() + 8);
  EXPECT_EQ(head, (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(a->tx.begin(), a->tx.end(), a->bytes.begin() + 8));
  EXPECT_NE(a->tx, b->tx) << "transaction ids come from the random source";
  EXPECT_TRUE(IsSTUN(a->bytes));
  EXPECT_EQ(ReadBindingRequest(a->bytes), a->tx);
}

// Starts from a header that passes and spoils one condition at a time, so a failure points at the
// check concerned.
TEST(STUNTest, IsSTUN) {
  Bytes ok = Message(kBindingSuccess, {});
  Bytes top_bits = ok;
  // 0x40 sets one of the two top bits that must be clear.
  top_bits[0] = 0x40;
  Bytes cookie = ok;
  cookie[7] = 0x43;
  EXPECT_TRUE(IsSTUN(ok));
  EXPECT_FALSE(IsSTUN(top_bits));
  EXPECT_FALSE(IsSTUN(cookie));
  // 19 bytes, one short of a header.
  EXPECT_FALSE(IsSTUN(Bytes(ok.begin(), ok.end() - 1)));
}

// Runs a table of messages through the parser. A row holds either the address wanted or the error
// kind, and a null `err` means that `want` is set.
TEST(STUNTest, ParseBindingResponse) {
  const AddrPort kXor(Addr::V4({198, 18, 0, 9}), 40001);
  const AddrPort kPlain(Addr::V4({10, 0, 0, 1}), 5000);
  // An IPv6 value written by hand: zero byte, family 2, then the port, where 7000 (0x1B58) becomes
  // 0x3A4A. The loop below appends the 16 address bytes.
  Bytes v6value = {0, 2, uint8_t((7000 ^ 0x2112) >> 8), uint8_t((7000 ^ 0x2112) & 0xFF)};
  std::array<uint8_t, 16> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  // IPv6 addresses are XORed with the cookie followed by the transaction id, so the last 12 bytes
  // must equal kTx. The first address byte becomes 0x20 ^ 0x21 = 0x01, the last 0x42 ^ 12 = 0x4E.
  const Bytes xor_key = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (size_t i = 0; i < 16; ++i) v6value.push_back(v6[i] ^ xor_key[i]);
  Bytes unknown5 = Attr(0x8022, {'a', 'b', 'c', 'd', 'e'});  // 3 padding bytes follow

  struct Case {
    const char* name;
    Bytes msg;
    std::optional<AddrPort> want;
    const base::ErrorKind* err = nullptr;
  };
  // The XOR form wins wherever it stands, and of two equal attributes the later one counts. A
  // value with an unusable size or family is passed over, not treated as an error, so a plain
  // address after it is still found. The parser fails only for a wrong message type, a declared
  // length beyond the datagram, or no usable address at all.
  const Case cases[] = {
      {"xor first", Message(kBindingSuccess, {XorMapped({198, 18, 0, 9}, 40001), Mapped({10, 0, 0, 1}, 5000)}), kXor},
      {"xor last", Message(kBindingSuccess, {Mapped({10, 0, 0, 1}, 5000), XorMapped({198, 18, 0, 9}, 40001)}), kXor},
      {"mapped only", Message(kBindingSuccess, {Mapped({10, 0, 0, 1}, 5000)}), kPlain},
      {"xor ipv6", Message(kBindingSuccess, {Attr(kAttrXorMappedAddress, v6value)}),
       AddrPort(Addr::V6(v6), 7000)},
      {"later attribute replaces", Message(kBindingSuccess, {Mapped({1, 1, 1, 1}, 1), Mapped({10, 0, 0, 1}, 5000)}), kPlain},
      {"unknown attribute of 5 bytes skipped with padding",
       Message(kBindingSuccess, {unknown5, Mapped({10, 0, 0, 1}, 5000)}), kPlain},
      {"xor value of 7 bytes skipped",
       Message(kBindingSuccess, {Attr(kAttrXorMappedAddress, {0, 1, 0, 1, 1, 2, 3}), Mapped({10, 0, 0, 1}, 5000)}),
       kPlain},
      {"ipv6 family in 8 bytes skipped",
       Message(kBindingSuccess, {Attr(kAttrXorMappedAddress, {0, 2, 0, 1, 1, 2, 3, 4}), Mapped({10, 0, 0, 1}, 5000)}),
       kPlain},
      {"unknown family skipped",
       Message(kBindingSuccess, {Attr(kAttrMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4})}), std::nullopt,
       &ErrNoMappedAddress},
      {"neither attribute", Message(kBindingSuccess, {unknown5}), std::nullopt, &ErrNoMappedAddress},
      {"error response", Message(0x0111, {Mapped({10, 0, 0, 1}, 5000)}), std::nullopt, &ErrNotBindingResponse},
      {"binding request", Message(kBindingRequest, {}), std::nullopt, &ErrNotBindingResponse},
      {"declared length past the end", Message(kBindingSuccess, {Mapped({10, 0, 0, 1}, 5000)}, 4), std::nullopt,
       &ErrShortSTUNMessage},
      // An attribute that claims more bytes than remain ends the walk before it.
      {"attribute longer than the rest",
       Message(kBindingSuccess, {Mapped({10, 0, 0, 1}, 5000), Attr(kAttrXorMappedAddress, {0, 1, 0, 0}, 40)}),
       kPlain},
  };
  for (const Case& c : cases) {
    auto got = ParseBindingResponse(c.msg);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << c.name << ": " << got.error().Text();
      // The text must match exactly, so the parser may not add context to these errors.
      EXPECT_EQ(got.error().Text(), c.err->text) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->mapped, *c.want) << c.name << ": " << got->mapped.String();
    EXPECT_EQ(got->tx, kTx) << c.name;
  }
}

TEST(STUNTest, OnlyTheDeclaredLengthIsWalked) {
  // Bytes after the declared attributes (here a second, XOR attribute) are not read.
  Bytes msg = Message(kBindingSuccess, {Mapped({10, 0, 0, 1}, 5000)});
  // The header still declares 12 bytes although 24 now follow it. The XOR form would win if it
  // were read, so getting the plain address shows that the walk stopped in time.
  Bytes trailing = XorMapped({198, 18, 0, 9}, 40001);
  msg.insert(msg.end(), trailing.begin(), trailing.end());
  auto got = ParseBindingResponse(msg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mapped, AddrPort(Addr::V4({10, 0, 0, 1}), 5000));
}

TEST(STUNTest, SuccessResponseRoundTrips) {
  // The address 2000::7: nonzero bytes at both ends show that all 16 positions keep their order
  // through the XOR.
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[15] = 7;
  for (const AddrPort& ap : {AddrPort(Addr::V4({203, 0, 113, 5}), 3478), AddrPort(Addr::V6(v6), 1)}) {
    const Bytes resp = EncodeBindingSuccess(kTx, ap);
    auto got = ParseBindingResponse(resp);
    ASSERT_TRUE(got) << ap.String();
    EXPECT_EQ(got->mapped, ap);
    EXPECT_EQ(got->tx, kTx);
  }
}

// An unknown attribute does not spoil a request. Refused are a success response, a request that
// declares 8 bytes of attributes but has none, and 19 bytes, too few for a header.
TEST(STUNTest, ReadBindingRequestRefusesOthers) {
  EXPECT_TRUE(ReadBindingRequest(Message(kBindingRequest, {Attr(0x8022, {1})})));
  EXPECT_FALSE(ReadBindingRequest(Message(kBindingSuccess, {})));
  EXPECT_FALSE(ReadBindingRequest(Message(kBindingRequest, {}, 8)));
  EXPECT_FALSE(ReadBindingRequest(Bytes(19, 0)));
}

}  // namespace
}  // namespace tarn::magic
