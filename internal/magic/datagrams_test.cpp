// The punch probe, the endpoint text and the classification of received datagrams.
#include <gtest/gtest.h>

#include <vector>

#include "internal/magic/classify.h"
#include "internal/magic/endpoint.h"
#include "internal/magic/probe.h"

namespace tarn::magic {
namespace {

using Bytes = std::vector<uint8_t>;
using net::Addr;
using net::AddrPort;

// 258 is 0x0102, so its two low bytes differ and a swapped byte order would show. The reading
// cases then change one thing at a time: the length, the second byte or the first.
TEST(ProbeTest, LayoutAndReading) {
  const auto probe = EncodeProbe(258);
  EXPECT_EQ(Bytes(probe.begin(), probe.end()), (Bytes{0xBB, 0x01, 0x00, 0x00, 0x01, 0x02}));
  struct Case {
    Bytes d;
    std::optional<uint32_t> id;
  };
  const Case cases[] = {
      {{0xBB, 0x01, 0, 0, 1, 2}, 258},
      {{0xBB, 0x01, 0, 0, 1, 2, 0xFF}, 258},  // longer is fine
      {{0xBB, 0x01, 0, 0, 1}, std::nullopt},  // five bytes
      {{0xBB, 0x02, 0, 0, 1, 2}, std::nullopt},
      {{0xBA, 0x01, 0, 0, 1, 2}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadProbe(c.d), c.id) << ::testing::PrintToString(c.d);
}

// Failing cases compare the whole error text, which quotes the input after trimming: " 42 " is
// reported as "42". Inner white space is not trimmed, so "node: 1" fails on its id, not on its
// prefix.
TEST(EndpointTest, ParseEndpointString) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> id;
    std::string_view error = {};
  };
  const Case cases[] = {
      {"node:42", 42},
      {"  node:42\t", 42},
      {"node:007", 7},
      {"node:4294967295", 4294967295u},
      {"Node:1", std::nullopt, R"(magic: endpoint "Node:1" must look like node:<id>)"},
      {" 42 ", std::nullopt, R"(magic: endpoint "42" must look like node:<id>)"},
      {"node:", std::nullopt, R"(magic: bad node id in "node:")"},
      {"node:-1", std::nullopt, R"(magic: bad node id in "node:-1")"},
      {"node:4294967296", std::nullopt, R"(magic: bad node id in "node:4294967296")"},
      {"node:1x", std::nullopt, R"(magic: bad node id in "node:1x")"},
      {"node: 1", std::nullopt, R"(magic: bad node id in "node: 1")"},
  };
  for (const Case& c : cases) {
    auto got = ParseEndpointString(c.text);
    // An id in the case means parsing must succeed. The ASSERT forms end the test at the first
    // wrong outcome, because reading the value of a failure, or the error of a success, would be
    // invalid.
    if (c.id) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(got->NodeID(), *c.id);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(EndpointTest, Texts) {
  // Four different bytes make any reordering visible; as one number they are 16909060.
  Endpoint ep(0x01020304);
  EXPECT_EQ(ep.DstToString(), "node:16909060");
  EXPECT_EQ(ep.DstToBytes(), (Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(ep.DstIP().IsValid());
}

TEST(ClassifyTest, OrderOfTests) {
  const AddrPort relay(Addr::V4({198, 18, 0, 1}), 3478);
  // Differs from the relay in address alone, while a later case differs in port alone, so together
  // they show that both must match.
  const AddrPort other(Addr::V4({198, 18, 0, 2}), 3478);
  Bytes stun = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  // 20 bytes is a bare STUN header: the zero length field above agrees with having no attributes,
  // and the sevens fill the transaction id.
  stun.resize(20, 7);
  Bytes ack4 = {0x02, 0x1F, 0x90, 1, 2, 3, 4};
  // One byte longer than the accepted acknowledgement, to show that trailing bytes make it ignored
  // rather than cut off.
  Bytes ack8 = {0x02, 0x1F, 0x90, 1, 2, 3, 4, 5};
  Bytes data6 = {0x04, 0, 0, 0, 9, 0xAA};
  Bytes data5 = {0x04, 0, 0, 0, 9};
  Bytes probe = {0xBB, 0x01, 0, 0, 0, 1};
  // Starts with 4, as relay data does, so content cannot tell the two apart. The source decides:
  // data6 is relay data from the relay and WireGuard from elsewhere.
  Bytes wg = {0x04, 0, 0, 0, 1, 2, 3, 4};
  using K = DatagramKind;
  struct Case {
    const char* name;
    Bytes d;
    AddrPort from;
    std::optional<AddrPort> relay;
    K want;
  };
  const Case cases[] = {
      {"empty", {}, other, relay, K::kIgnored},
      {"ack from relay", ack4, relay, relay, K::kRelayAck},
      {"ack of 8 bytes", ack8, relay, relay, K::kIgnored},
      {"data from relay", data6, relay, relay, K::kRelayData},
      {"data header only", data5, relay, relay, K::kIgnored},
      {"hello type from relay", {0x01, 0, 0, 0, 1}, relay, relay, K::kIgnored},
      {"data-to-relay type from relay", {0x03, 0, 0, 0, 1, 2}, relay, relay, K::kIgnored},
      {"stun from relay", stun, relay, relay, K::kIgnored},
      {"probe from relay", probe, relay, relay, K::kIgnored},
      {"stun", stun, other, relay, K::kSTUN},
      {"probe", probe, other, relay, K::kProbe},
      {"short probe still a probe", {0xBB, 0x01}, other, relay, K::kProbe},
      {"wireguard", wg, other, relay, K::kWireGuard},
      {"relay frame from elsewhere is wireguard", data6, other, relay, K::kWireGuard},
      {"no relay configured", ack4, relay, std::nullopt, K::kWireGuard},
      {"other port of the relay host", ack4, AddrPort(relay.Addr(), 3479), relay, K::kWireGuard},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.d, c.from, c.relay), c.want) << c.name;
}

}  // namespace
}  // namespace tarn::magic
